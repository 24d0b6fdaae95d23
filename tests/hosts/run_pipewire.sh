#!/usr/bin/env bash
# Runs the PipeWire filter-chain recipe of docs/hosts.md in a private,
# headless PipeWire daemon and compares the recording with the plug-in's own
# output for the same settings, bit for bit.
#
#   run_pipewire.sh <hostref> <stereo|5dot1> [ladspa]
#   run_pipewire.sh <hostref> <mono|stereo|5dot1> lv2 <page>
#
# With lv2 the filter-chain is the LV2 recipe of the layout on the page
# (docs/hosts.md: the fenced block after "<!-- recipe: pipewire-lv2-LAYOUT -->"),
# a whole file, put as it stands into the daemon's pipewire.conf.d; its node
# names, channel positions and controls (by port symbol) are read from it,
# and the node loads the LV2 edition from LV2_PATH. The filter's streams get
# their ports from pw-cli set-param PortConfig, as a session manager gives
# them; the recording must be the plug-in's output all the same.
#
# The daemon gets its own runtime and configuration folders, PipeWire's
# dummy driver as clock and a fixed quantum; no session manager, D-Bus or
# sound card is involved. The streams are given ports by
# adapter.auto-port-config and linked with pw-link: first the filter's output
# to the recorder and all but one channel of the player to the filter's input,
# as passive links, which start nothing; then the last channel, which starts
# the whole graph in one cycle (a graph that runs while channels are still
# being linked loses the first samples of those channels). What arrives is
# one quantum of silence (the player delivers nothing in its first cycle,
# while the filter runs that quantum too), then the plug-in's output with its
# own delay. The reference is therefore a run with block size = quantum on one
# quantum of zeros, the input and the silence appended to it.
#
# The recorder's client takes up the start of the graph asynchronously: on a
# busy machine the graph's first cycle can pass before the recorder's link is
# active, and the recording then lacks its leading quantum of silence. There
# is no state to wait for (the recorder's link becomes active only with the
# start itself), so the script reads from where the sound begins in the
# recording whether that one quantum is missing and then leaves it out of the
# reference too; the plug-in's own delay is still checked to the frame.
#
# Exit status 77: PipeWire's tools are not installed (test skipped).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
hostref=$1 layout=$2 kind=${3:-ladspa} page=${4:-}
: "${LADSPA_PATH:?LADSPA_PATH must point at the folder holding zentiq.so}"
[ "$kind" = ladspa ] || : "${LV2_PATH:?LV2_PATH must point at the folder holding zentiq.lv2}"
for tool in pipewire pw-cat pw-link pw-cli sox; do need $tool; done

# A long quantum (85 ms): the daemon and its clients get no real-time
# priority here, and at 1024 frames a loaded machine now and then missed a
# cycle's deadline, so that a client lost or repeated a quantum mid-stream.
rate=48000 quantum=4096 seconds=2
case "$layout" in
  mono)
    label=zntq_mono
    positions=(MONO)
    symbols=(threshold output isp)
    names=() controls=() isp=0 ceilings=0 ;;
  stereo)
    label=zntq_stereo
    positions=(FL FR)
    names=("Threshold (dB)" "Output (dB)" "Inter-Sample Peaks")
    symbols=(threshold output isp)
    controls=(-9 -0.5 1)
    isp=1 ceilings=-0.5 ;;
  5dot1)
    label=zntq_5dot1
    positions=(FL FR FC LFE RL RR)  # the plug-in's port order
    names=("Threshold Quad (dB)" "Output Quad (dB)" "Threshold Center (dB)" "Output Center (dB)"
           "Threshold LFE (dB)" "Output LFE (dB)" "Link Mode" "Inter-Sample Peaks")
    symbols=(threshold_quad output_quad threshold_center output_center threshold_lfe output_lfe link_mode isp)
    controls=(-6 -1 -4 -1.5 -3 -2 1 0)
    isp=0 ceilings=-1,-1,-1.5,-2,-1,-1 ;;
  *) echo "unknown layout $layout"; exit 2 ;;
esac
[ "$kind" = lv2 ] || [ "$layout" != mono ] || { echo "no LADSPA PipeWire recipe for mono"; exit 2; }

make_work "pipewire-$kind-$layout"
mkdir run conf conf/pipewire.conf.d xdg
export XDG_RUNTIME_DIR=$work/run PIPEWIRE_RUNTIME_DIR=$work/run
export PIPEWIRE_CONFIG_DIR=$work/conf XDG_CONFIG_HOME=$work/xdg
unset PIPEWIRE_REMOTE

filter_in=zentiq.in filter_out=zentiq.out
if [ "$kind" = lv2 ]; then
  # The recipe as the page has it; what the comparison needs is read from it.
  recipe=conf/pipewire.conf.d/zentiq-lv2-$layout.conf
  awk -v marker="<!-- recipe: pipewire-lv2-$layout -->" '
    $0 == marker { found = 1; next }
    found == 1 && /^```/ { found = 2; next }
    found == 2 && /^```/ { exit }
    found == 2 { print }' "$page" >"$recipe"
  [ -s "$recipe" ] || { echo "FAIL: no recipe pipewire-lv2-$layout in $page"; exit 1; }
  grep -q "plugin = \"urn:zentiq:$layout\"" "$recipe" || { echo "FAIL: the recipe loads another plug-in"; exit 1; }
  filter_in=$(sed -n 's/.*capture.props = { node.name = "\([^"]*\)".*/\1/p' "$recipe")
  filter_out=$(sed -n 's/.*playback.props = { node.name = "\([^"]*\)".*/\1/p' "$recipe")
  read -r -a positions <<<"$(sed -n 's/.*audio.position = \[ \(.*\) \].*/\1/p' "$recipe")"
  # Every control in port order, by symbol; the recipe must set each one.
  controls=()
  for symbol in "${symbols[@]}"; do
    value=$(grep -o "\"$symbol\" = [-0-9.]*" "$recipe" | awk '{ print $3 }')
    [ -n "$value" ] || { echo "FAIL: the recipe does not set $symbol"; exit 1; }
    controls+=("$value")
  done
  case "$layout" in
    mono|stereo) isp=${controls[2]%.*}; ceilings=${controls[1]} ;;
    5dot1) isp=${controls[7]%.*}
           ceilings=${controls[1]},${controls[1]},${controls[3]},${controls[5]},${controls[1]},${controls[1]} ;;
  esac
  [ -n "$filter_in" ] && [ -n "$filter_out" ] && [ ${#positions[@]} -gt 0 ] ||
    { echo "FAIL: the recipe's node names or positions not found"; exit 1; }
  module=""
else
  control=""
  for i in "${!names[@]}"; do control+=" \"${names[$i]}\" = ${controls[$i]}"; done
  ports="mode = dsp monitor = false control = false position = preserve"
  module="
  { name = libpipewire-module-filter-chain
    args = {
      node.description = \"zentiq\"
      media.name = \"zentiq\"
      filter.graph = {
        nodes = [
          { type = ladspa name = zentiq plugin = zentiq label = $label
            control = {$control } }
        ]
      }
      audio.rate = $rate
      audio.channels = ${#positions[@]}
      audio.position = [ ${positions[*]} ]
      capture.props = { node.name = \"zentiq.in\" media.class = Audio/Sink
                        adapter.auto-port-config = { $ports } }
      playback.props = { node.name = \"zentiq.out\" node.passive = true
                         adapter.auto-port-config = { $ports } }
    }
  }"
fi
ch=${#positions[@]}
map=$(IFS=,; echo "${positions[*]}")

{
  pipewire_head "$rate" "$quantum"
  cat <<EOF
$module
]
context.objects = [
  { factory = metadata args = { metadata.name = default } }
  { factory = spa-node-factory
    args = { factory.name = support.node.driver node.name = Dummy-Driver
             node.group = pipewire.dummy priority.driver = 20000 } }
]
EOF
} >conf/pipewire.conf
cat >conf/client.conf <<EOF
context.properties = { log.level = 2 support.dbus = false }
context.spa-libs = {
  audio.convert.* = audioconvert/libspa-audioconvert
  support.* = support/libspa-support
}
context.modules = [
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-metadata }
]
EOF
cp conf/client.conf conf/client-rt.conf

# Input on the 16-bit grid (the player's conversion to float is then exact),
# with 0.5 s of silence appended: the player never delivers a file's last
# partial quantum.
frames=$((rate * seconds))
"$hostref" gen $ch $rate $frames 21 in.wav pcm16
sox -D in.wav play.wav pad 0 0.5
post=$((rate / 2))
"$hostref" run $label $rate $quantum in.wav ref.wav pre=$quantum post=$post "${controls[@]}"

has_ports() {  # has_ports <node name> <count>
  [ "$(pw-link -io 2>/dev/null | grep -c "^$1:")" -ge "$2" ]
}
quiet_log() { grep -v 'acquire_rt' "$1" || true; }

pipewire >daemon.log 2>&1 &
pids+=($!)
if [ "$kind" = lv2 ]; then
  # The ports a session manager would give the recipe's streams.
  node_id() { pw-cli ls Node 2>/dev/null | awk -v name="node.name = \"$1\"" '
    /^[[:space:]]id [0-9]+,/ { id = $2; sub(",", "", id) }
    index($0, name) { print id; exit }'; }
  has_node() { [ -n "$(node_id "$1")" ]; }
  wait_for 10 has_node "$filter_in" && wait_for 10 has_node "$filter_out" ||
    { quiet_log daemon.log; echo "FAIL: the recipe's filter-chain did not come up"; exit 1; }
  format="format: { mediaType: audio, mediaSubtype: raw, format: F32P, rate: $rate, channels: $ch,
           position: [ $(IFS=,; echo "${positions[*]}") ] }"
  pw-cli set-param "$(node_id "$filter_in")" PortConfig \
    "{ direction: Input, mode: dsp, monitor: false, control: false, $format }" >/dev/null
  pw-cli set-param "$(node_id "$filter_out")" PortConfig \
    "{ direction: Output, mode: dsp, monitor: false, control: false, $format }" >/dev/null
fi
wait_for 10 has_ports "$filter_out" $ch ||
  { quiet_log daemon.log; echo "FAIL: the filter-chain did not come up"; exit 1; }

stream_props() { echo "{ node.name = $1 $2 adapter.auto-port-config = { mode = dsp } }"; }
pw-record --target 0 -P "$(stream_props zentiq.rec 'node.passive = true')" \
  --rate $rate --channels $ch --channel-map "$map" --format f32 rec.wav >rec.log 2>&1 &
recorder=$!
pids+=($recorder)
pw-play --target 0 -P "$(stream_props zentiq.play '')" --channel-map "$map" play.wav >play.log 2>&1 &
player=$!
pids+=($player)
wait_for 10 has_ports zentiq.rec $ch && wait_for 10 has_ports zentiq.play $ch ||
  { quiet_log rec.log; quiet_log play.log; echo "FAIL: player or recorder has no ports"; exit 1; }

# Every link but the last is passive and starts nothing; the last one starts
# the graph with all channels connected.
for p in "${positions[@]}"; do pw-link -P "$filter_out:output_$p" "zentiq.rec:input_$p"; done
last=$((ch - 1))
for i in "${!positions[@]}"; do
  p=${positions[$i]}
  passive=-P
  [ "$i" = $last ] && passive=
  pw-link $passive "zentiq.play:output_$p" "$filter_in:playback_$p"
done

# The recorder holds what is compared once it has the whole played file (one
# quantum of lead-in, the input and the appended silence less its last partial
# quantum; a quantum to spare).
compared=$((quantum + frames + post / 2))
min_bytes=$(( (compared + quantum) * ch * 4 ))
wait_for $((seconds + 60)) ended $player || { echo "FAIL: the player did not finish"; exit 1; }
wait_for 30 grown_to rec.wav $min_bytes || { echo "FAIL: the recording stopped at $(stat -c %s rec.wav) bytes"; exit 1; }
kill -INT $recorder
wait $recorder || true

# A control the filter-chain cannot set is only a warning: treat any warning
# as a failure.
warnings=$(grep -h '\[[WE]\]' daemon.log rec.log play.log | grep -v acquire_rt || true)
[ -z "$warnings" ] || { echo "$warnings"; echo "FAIL: PipeWire reported problems"; exit 1; }

delay=$((quantum + $(delay $rate $isp)))
sound=$("$hostref" sound rec.wav $ch)
late=0
if [ "$sound" = $((delay - quantum)) ]; then
  late=$quantum
  echo "the recorder took up the graph one cycle late: its first quantum of silence is not compared"
fi
"$hostref" cmp ref.wav rec.wav $ch tol=0 skip=$late delay=$((delay - late)) ceiling=$ceilings \
  frames=$((compared - late))

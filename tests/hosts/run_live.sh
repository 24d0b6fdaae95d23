#!/usr/bin/env bash
# `zentiq live` on a private, headless PipeWire with WirePlumber as its
# session manager: the refusals (no daemon, no default output, a file of the
# user's where it would write, no plug-in, a sink of its name that it did not
# start), then enable in front of a null sink that is the default output, a
# file played into the default output and recorded from that sink's monitor,
# compared bit for bit with the plug-in's own output, status, disable; then
# enable again, a restart of the daemon (which now loads the sink from the
# configuration file) and disable once more, which must leave no trace.
#
#   run_live.sh <hostref> <zentiq> <stereo|5dot1> <lv2|ladspa>
#
# The sink runs from the moment it is enabled, so that the plug-in processes
# silence for as long as it takes the recorder and the player to start; the
# reference is a run with block size = quantum on that many frames of silence,
# the input and the silence appended to it. The silence is a whole number of
# quanta that the recording shows only as a whole (silence out of the plug-in,
# and silence the output had before the limiter played into it, look alike):
# each split is tried, and exactly one must match to the bit.
#
# Exit status 77: PipeWire, WirePlumber or sox is not installed (skipped).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
hostref=$1 zentiq=$2 layout=$3 edition=$4
for tool in pipewire wireplumber pw-play pw-record pw-metadata pw-dump pw-link sox; do need $tool; done
: "${LADSPA_PATH:?LADSPA_PATH must point at the folder holding zentiq.so}"

rate=48000 quantum=4096 seconds=2
case "$layout" in
  stereo)
    label=zntq_stereo positions=(FL FR) controls=(-6 -1 1) ;;
  5dot1)
    label=zntq_5dot1 positions=(FL FR FC LFE RL RR) controls=(-6 -1 -6 -1 -6 -1 1 1) ;;
  *) echo "unknown layout $layout"; exit 2 ;;
esac
ch=${#positions[@]}
map=$(IFS=,; echo "${positions[*]}")
if [ "$edition" = lv2 ]; then
  : "${LV2_PATH:?LV2_PATH must point at the folder holding zentiq.lv2}"
  shown="threshold -6"
else
  shown="Threshold"
  [ "$layout" = 5dot1 ] && shown="$shown Quad"
  shown="$shown (dB) -6"
fi

make_work "live-$edition-$layout"
# The process that enable starts is stopped too, should the test stop early.
stop_host() {
  local pid
  pid=$(sed -n 2p "$work/run/zentiq-limiter.pid" 2>/dev/null) || return 0
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
}
trap 'stop_host; stop_started; rm -rf "$work"' EXIT
mkdir run xdg state home
export XDG_RUNTIME_DIR=$work/run PIPEWIRE_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/xdg
export XDG_STATE_HOME=$work/state HOME=$work/home
unset PIPEWIRE_REMOTE PIPEWIRE_CONFIG_DIR
dropin=$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/zentiq-limiter.conf

fail() {
  for log in daemon.log wp.log; do grep -v acquire_rt $log 2>/dev/null | tail -10 || true; done
  echo "FAIL: $*"
  exit 1
}
live() { "$zentiq" live "$@" >out.txt 2>err.txt; }
# expect_refusal <what the message must say> <live arguments...>
expect_refusal() {
  local says=$1; shift
  if live "$@"; then fail "live $* succeeded"; fi
  grep -q "$says" err.txt || { cat out.txt err.txt; fail "live $*: the message does not say '$says'"; }
}
# Only configuration files it did not write may be there.
no_files() {
  [ ! -e "$dropin" ] || fail "$dropin is left"
  [ -z "$(ls "$XDG_RUNTIME_DIR" | grep zentiq || true)" ] || fail "files left in the runtime folder: $(ls "$XDG_RUNTIME_DIR")"
}
# Through files, not pipes: with pipefail, grep -q leaving early fails the
# writer with SIGPIPE.
dump_has() { timeout 5 pw-dump >dump.json 2>/dev/null && grep -q "\"node.name\": \"$1\"" dump.json; }
dump_lacks() { timeout 5 pw-dump >dump.json 2>/dev/null && ! grep -q "\"node.name\": \"$1\"" dump.json; }
# The process that enable started, and whether it is gone (a zombie has no
# command line).
host_pid() { sed -n 2p "$XDG_RUNTIME_DIR/zentiq-limiter.pid"; }
host_gone() { [ -z "$(tr -d '\0' <"/proc/$1/cmdline" 2>/dev/null)" ]; }
default_is() {
  timeout 5 pw-metadata -n default 0 default.audio.sink >meta.txt 2>/dev/null && grep -q "\"name\":\"$1\"" meta.txt
}

# No daemon yet.
expect_refusal "PipeWire is not running" enable
no_files

mkdir -p xdg/pipewire xdg/wireplumber/main.lua.d
{
  pipewire_head "$rate" "$quantum"
  cat <<EOF
  { name = libpipewire-module-session-manager }
]
context.objects = [
  { factory = spa-node-factory
    args = { factory.name = support.node.driver node.name = Dummy-Driver
             node.group = pipewire.dummy priority.driver = 20000 } }
  { factory = adapter
    args = { factory.name = support.null-audio-sink node.name = fake_out media.class = Audio/Sink
             audio.rate = $rate audio.position = [ ${positions[*]} ] monitor.channel-volumes = true } }
]
EOF
} >xdg/pipewire/pipewire.conf
# WirePlumber with its defaults less the devices, the portal and suspending
# idle nodes: none exists here, and a suspended limiter would start again from
# a fresh state.
cat >xdg/wireplumber/wireplumber.conf <<EOF
context.properties = { log.level = 2 wireplumber.script-engine = lua-scripting support.dbus = false }
context.spa-libs = {
  audio.convert.* = audioconvert/libspa-audioconvert
  support.* = support/libspa-support
}
context.modules = [
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-client-device }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-metadata }
  { name = libpipewire-module-session-manager }
]
wireplumber.components = [
  { name = libwireplumber-module-lua-scripting, type = module }
  { name = main.lua, type = config/lua }
  { name = policy.lua, type = config/lua }
]
EOF
cat >xdg/wireplumber/main.lua.d/90-enable-all.lua <<EOF
load_module("metadata")
device_defaults.enable()
stream_defaults.enable()
EOF

start_daemon() {
  pipewire >>daemon.log 2>&1 &
  daemon=$!
  pids+=($daemon)
  wait_for 10 dump_has fake_out || fail "the daemon did not come up"
}
start_session() {
  wireplumber >>wp.log 2>&1 &
  session=$!
  pids+=($session)
}
stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

start_daemon
# No session manager yet: no default output.
expect_refusal "no default output" enable
no_files

start_session
wait_for 10 timeout 5 pw-metadata -n default || fail "WirePlumber did not come up"
pw-metadata -n default 0 default.configured.audio.sink '{ "name": "fake_out" }' Spa:String:JSON >/dev/null
wait_for 10 default_is fake_out || fail "fake_out did not become the default output"

# A file at the path it would write that it did not write, then a plug-in
# it cannot find: refused, and nothing changes.
mkdir -p "$(dirname "$dropin")"
echo "context.modules = [ ]  # the user's own" >"$dropin"
expect_refusal "was not written by zentiq" enable
[ "$(cat "$dropin")" = "context.modules = [ ]  # the user's own" ] || fail "the user's file was changed"
expect_refusal "was not written by zentiq" disable
rm "$dropin"
LV2_PATH=$work/none expect_refusal "not found" enable --edition lv2
expect_refusal "not found" enable --edition ladspa --plugin "$work/none/zentiq.so"
no_files
wait_for 10 dump_lacks zentiq_limiter || fail "a refused enable left a sink"
# A sink of its name that it did not start is neither replaced nor doubled.
pw-cli create-node adapter '{ factory.name = support.null-audio-sink node.name = zentiq_limiter
  media.class = Audio/Sink object.linger = true }' >/dev/null
wait_for 10 dump_has zentiq_limiter || fail "the stand-in sink did not come up"
expect_refusal "zentiq did not start" enable
no_files
pw-cli destroy zentiq_limiter >/dev/null
wait_for 10 dump_lacks zentiq_limiter || fail "the stand-in sink did not go"

"$hostref" gen $ch $rate $((rate * seconds)) 21 in.wav pcm16
sox -D in.wav play.wav pad 0 0.5

live enable --default --threshold -6 --ceiling -1 --channels $ch --edition $edition || {
  cat out.txt err.txt; fail "enable"; }
cat out.txt
grep -q "$edition" <(tr 'A-Z' 'a-z' <out.txt) || fail "enable did not use the $edition plug-in"
wait_for 10 default_is zentiq_limiter || fail "the limiter did not become the default output"
live status || { cat out.txt err.txt; fail "status after enable"; }
cat out.txt
for says in "running" "the default output" "plays into: *fake_out" "$shown"; do
  grep -q "$says" out.txt || fail "status does not say '$says'"
done

# Record the output the limiter plays into, then play into the default output.
pw-record --target fake_out -P '{ node.name = zq.rec stream.capture.sink = true }' \
  --rate $rate --channels $ch --channel-map "$map" --format f32 rec.wav >rec.log 2>&1 &
recorder=$!
pids+=($recorder)
recorder_linked() { [ "$(pw-link -l 2>/dev/null | grep -c '|-> zq.rec:')" -ge $ch ]; }
wait_for 10 recorder_linked || fail "the recorder was not linked to the output"
pw-play --channel-map "$map" -P '{ node.name = zq.play }' play.wav >play.log 2>&1 &
player=$!
pids+=($player)
frames=$((rate * seconds)) post=$((rate / 2))
wait_for $((seconds + 60)) ended $player || fail "the player did not finish"
wait $player || fail "the player failed: $(cat play.log)"
sound=$("$hostref" sound rec.wav $ch)
min_bytes=$(( (sound + frames + post / 2 + quantum) * ch * 4 ))
wait_for 30 grown_to rec.wav $min_bytes || fail "the recording stopped at $(stat -c %s rec.wav) bytes"
stop $recorder

problems=$(grep -h '\[[WE]\]' "$XDG_RUNTIME_DIR/zentiq-limiter.log" | grep -v 'acquire_rt\|mod.rt' || true)
[ -z "$problems" ] || { echo "$problems"; fail "the filter-chain reported problems"; }

delay=$(delay $rate 1)
[ $(( (sound - delay) % quantum )) = 0 ] || fail "the sound starts at $sound, not a whole number of quanta plus $delay"
matches=()
for ((pre = sound - delay; pre >= 0; pre -= quantum)); do
  "$hostref" run $label $rate $quantum in.wav ref.wav pre=$pre post=$post "${controls[@]}"
  if "$hostref" cmp ref.wav rec.wav $ch tol=0 delay=$((pre + delay)) ceiling=-1 offset=$((sound - delay - pre)) \
      frames=$((pre + frames + post / 2)) >cmp.txt 2>&1; then
    matches+=($pre)
  fi
done
[ ${#matches[@]} = 1 ] || fail "lead-ins of silence that match the recording: ${matches[*]:-none} (one expected)"
echo "the recording equals the plug-in's output after ${matches[0]} frames of silence"

# Enabled again while it runs: the new settings replace the old, one sink.
live enable --default --threshold -3 --ceiling -1 --channels $ch --edition $edition || {
  cat out.txt err.txt; fail "enable while enabled"; }
host=$(host_pid)
live status || { cat out.txt err.txt; fail "status after enabling again"; }
grep -q "${shown/-6/-3}" out.txt || { cat out.txt; fail "status does not show the new threshold"; }
timeout 5 pw-dump >dump.json 2>/dev/null || fail "pw-dump did not answer"
[ "$(grep -c '"node.name": "zentiq_limiter"' dump.json)" = 1 ] || fail "not exactly one sink after enabling again"

live disable || { cat out.txt err.txt; fail "disable"; }
wait_for 10 host_gone "$host" || fail "the process that hosted the sink is left"
cat out.txt
wait_for 10 default_is fake_out || fail "the default output did not go back to fake_out"
wait_for 10 dump_lacks zentiq_limiter || fail "the sink is still there after disable"
no_files
if live status; then fail "status says running after disable"; fi
grep -q "not running" out.txt || fail "status does not say 'not running'"

# Enabled again, then the daemon restarts: it makes the sink itself, from the
# file in the configuration folder, and disable takes it out of the daemon.
live enable --channels $ch --edition $edition || { cat out.txt err.txt; fail "enable again"; }
host=$(host_pid)
stop $session
stop $daemon
start_daemon
start_session
wait_for 10 dump_has zentiq_limiter || fail "the restarted daemon did not load the sink"
live status || { cat out.txt err.txt; fail "status after the restart"; }
grep -q "hosted by: *the PipeWire daemon" out.txt || { cat out.txt; fail "the sink is not the daemon's"; }
live disable || { cat out.txt err.txt; fail "disable after the restart"; }
cat out.txt
wait_for 10 dump_lacks zentiq_limiter || fail "the daemon's sink is still there after disable"
no_files
# The process from before the restart, idle since, is stopped too.
wait_for 10 host_gone "$host" || fail "the process that hosted the sink before the restart is left"
echo "PASS"

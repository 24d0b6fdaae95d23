#!/usr/bin/env bash
# Runs one recipe of docs/hosts.md in a real host on a generated signal and
# compares the host's output with the plug-in's own output for the same
# settings (hostref run), checks the delay the host does not compensate and
# the peaks against the ceiling.
#
#   run_host.sh <hostref> <host> <layout>
#
# The plug-in library is found through LADSPA_PATH, as the hosts find it.
# Exit status 77 means the host is not installed here (the test is skipped).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
hostref=$1 host=$2 layout=$3
: "${LADSPA_PATH:?LADSPA_PATH must point at the folder holding zentiq.so}"
make_work "$host-$layout"

# 16-bit hosts: one step of the 16-bit grid. 32-bit integer hosts: -120 dBFS.
tol16=0.000030518
tol32=0.000001

# Settings per recipe: label, channels, controls in port order. They differ
# from host to host so that between them the recipes cover detection on and
# off and several link modes.
case "$host:$layout" in
  sox:mono)          label=zntq_mono;   ch=1; controls=(-3 -0.2 1) ;;
  *:mono)            label=zntq_mono;   ch=1; controls=(-6 -1 0) ;;
  sox:stereo)        label=zntq_stereo; ch=2; controls=(-12 -0.1 0) ;;
  *:stereo)          label=zntq_stereo; ch=2; controls=(-9 -0.5 1) ;;
  ecasound:5dot1)    label=zntq_5dot1;  ch=6; controls=(-6 -1 -4 -1.5 -3 -2 2 0) ;;
  gstreamer:mono)    label=zntq_mono;   ch=1; controls=(-4 -0.3 1) ;;
  gstreamer:5dot1)   label=zntq_5dot1;  ch=6; controls=(-10 -0.2 -7 -1.2 -5 -2.5 3 0) ;;
  alsa:5dot1)        label=zntq_5dot1;  ch=6; controls=(-7 -0.8 -5 -1.6 -9 -2.2 2 1) ;;
  sox:5dot1)         label=zntq_5dot1;  ch=6; controls=(-12 -0.1 -9 -0.3 -6 -0.6 3 1) ;;
  *:5dot1)           label=zntq_5dot1;  ch=6; controls=(-8 -0.5 -6 -1 -10 -3 0 1) ;;
  *) echo "unknown layout $layout"; exit 2 ;;
esac
read_controls

compare() {  # compare <host output> <tolerance> [offset]
  "$hostref" cmp ref.wav "$1" "$ch" tol="$2" delay="$(delay "$rate" "$isp")" \
    ceiling="$ceilings" offset="${3:-0}"
}

case "$host" in
  applyplugin)  # 16-bit WAV in and out
    need applyplugin
    rate=44100
    "$hostref" gen "$ch" $rate $((rate * 2)) 11 in.wav pcm16
    "$hostref" run $label $rate 4096 in.wav ref.wav "${controls[@]}"
    applyplugin in.wav out.wav zentiq.so $label "${controls[@]}"
    compare out.wav $tol16
    ;;
  sox)  # 32-bit integers between the stages; the input is on the 16-bit grid
    need sox
    rate=96000
    "$hostref" gen "$ch" $rate $((rate * 2)) 12 in.wav pcm16
    "$hostref" run $label $rate 4096 in.wav ref.wav "${controls[@]}"
    sox -D in.wav -e floating-point -b 32 out.wav ladspa zentiq.so $label "${controls[@]}"
    compare out.wav $tol32
    # Delay compensated: pad the end, trim the start.
    d=$(delay $rate $isp)
    sox -D in.wav -e floating-point -b 32 aligned.wav pad 0 ${d}s \
      ladspa zentiq.so $label "${controls[@]}" trim ${d}s
    "$hostref" cmp ref.wav aligned.wav "$ch" tol=$tol32 skip=$d ceiling="$ceilings"
    ;;
  ecasound)  # raw float32 in and out: bit for bit
    need ecasound
    need ffmpeg
    rate=88200
    "$hostref" gen "$ch" $rate $((rate * 2)) 13 in.raw
    "$hostref" run $label $rate 1000 in.raw ref.wav "${controls[@]}"
    el=$(IFS=,; echo "${controls[*]}")
    ecasound -q -f:f32_le,$ch,$rate -i in.raw -o out.raw -el:$label,"$el" </dev/null
    compare out.raw 0
    # The same through WAV files: the format given before the files makes
    # the output float too (ecasound's default would be 16-bit).
    "$hostref" gen "$ch" $rate $((rate * 2)) 13 in.wav
    ecasound -q -f:f32_le,$ch,$rate -i in.wav -o out.wav -el:$label,"$el" </dev/null
    compare out.wav 0
    # ffmpeg writes every float WAV with the extensible header, which
    # ecasound's own WAV reader refuses; its libsndfile input reads it.
    ffmpeg -nostdin -hide_banner -loglevel error -y -i in.wav -c:a pcm_f32le ext.wav
    ecasound -q -f:f32_le,$ch,$rate -i sndfile,ext.wav -o out-ext.wav -el:$label,"$el" </dev/null
    compare out-ext.wav 0
    ;;
  ffmpeg)  # float WAV in, pcm_f32le out: bit for bit
    need ffmpeg
    filters=$(ffmpeg -hide_banner -filters 2>/dev/null)
    grep -qw ladspa <<<"$filters" ||
      { echo "SKIP: this ffmpeg has no ladspa filter"; exit 77; }
    rate=192000
    "$hostref" gen "$ch" $rate $((rate * 2)) 14 in.wav
    "$hostref" run $label $rate 777 in.wav ref.wav "${controls[@]}"
    c=""
    for i in "${!controls[@]}"; do c+="${c:+|}c$i=${controls[$i]}"; done
    ffmpeg -nostdin -hide_banner -loglevel error -y -i in.wav \
      -af "ladspa=file=zentiq:plugin=$label:controls=$c" -c:a pcm_f32le out.wav
    compare out.wav 0
    # Delay compensated: pad the end, trim the start.
    d=$(delay $rate $isp)
    ffmpeg -nostdin -hide_banner -loglevel error -y -i in.wav \
      -af "apad=pad_len=$d,ladspa=file=zentiq:plugin=$label:controls=$c,atrim=start_sample=$d" \
      -c:a pcm_f32le aligned.wav
    "$hostref" cmp ref.wav aligned.wav "$ch" tol=0 skip=$d ceiling="$ceilings"
    ;;
  mpv)  # ffmpeg's filter inside mpv, float WAV written by mpv's pcm output
    need mpv
    rate=48000
    "$hostref" gen "$ch" $rate $((rate * 2)) 15 in.wav
    "$hostref" run $label $rate 4096 in.wav ref.wav "${controls[@]}"
    c=""
    for i in "${!controls[@]}"; do c+="${c:+|}c$i=${controls[$i]}"; done
    graph="ladspa=file=zentiq:plugin=$label:controls=$c"
    # mpv takes six channels as 5.1(side) and refuses a layout change inside
    # the graph (it would then play without the filter): pin the layout.
    [ "$layout" = 5dot1 ] && graph="aformat=channel_layouts=5.1(side),$graph,aformat=channel_layouts=5.1(side)"
    timeout 60 mpv --no-config --really-quiet --no-video --ao=pcm --ao-pcm-file=out.wav \
      --audio-format=float --af="lavfi=[$graph]" in.wav </dev/null
    compare out.wav 0
    ;;
  gstreamer | gstreamer-live)
    need gst-launch-1.0
    # A private registry: the plug-in scan sees this LADSPA_PATH and leaves
    # the user's cache alone.
    export GST_REGISTRY=$work/registry.bin
    if ! gst-inspect-1.0 ladspa >/dev/null 2>&1; then
      # Installed but put on the blacklist: its scan of the LADSPA libraries
      # crashed, which is a failure, not a missing host.
      if gst-inspect-1.0 -b 2>/dev/null | grep -q libgstladspa; then
        echo "FAIL: GStreamer's ladspa plug-in failed while loading the LADSPA libraries"; exit 1
      fi
      echo "SKIP: GStreamer's ladspa element (gstreamer1.0-plugins-bad) is missing"; exit 77
    fi
    element=ladspa-zentiq-so-${label//_/-}
    if [ "$layout" = 5dot1 ]; then
      names=(threshold-quad output-quad threshold-center output-center threshold-lfe output-lfe
             link-mode inter-sample-peaks)
    else
      names=(threshold output inter-sample-peaks)
    fi
    props=()
    for i in "${!names[@]}"; do props+=("${names[$i]}=${controls[$i]}"); done
    props[-1]=inter-sample-peaks=$([ "$isp" = 1 ] && echo true || echo false)
    ;;&
  gstreamer)  # float WAV in and out: bit for bit
    rate=44100
    "$hostref" gen "$ch" $rate $((rate * 2)) 16 in.wav
    "$hostref" run $label $rate 4096 in.wav ref.wav "${controls[@]}"
    # The element drops the channel mask: six channels need it set again
    # after the element, or the next audioconvert refuses the stream.
    mask=()
    [ "$layout" = 5dot1 ] && mask=(! 'audio/x-raw,channel-mask=(bitmask)0x3f')
    gst-launch-1.0 -q filesrc location=in.wav ! wavparse ! audioconvert ! \
      $element "${props[@]}" "${mask[@]}" ! audioconvert ! wavenc ! filesink location=out.wav
    compare out.wav 0
    ;;
  gstreamer-live)  # a property set while playing applies from the next buffer
    # Debian's own Python, the one python3-gi serves.
    python=/usr/bin/python3
    "$python" -c "import gi; gi.require_version('Gst', '1.0')" 2>/dev/null ||
      { echo "SKIP: python3-gi or gir1.2-gstreamer-1.0 is not installed"; exit 77; }
    rate=48000
    "$hostref" gen "$ch" $rate $((rate * 2)) 17 in.wav
    # The threshold drops to -15 dB before the first buffer that starts at
    # or after 0.8 s; the script prints the frame at which that buffer starts.
    changed=$("$python" - "$ch" $((rate * 8 / 10)) "$element ${props[*]}" <<'PY'
import sys
import gi
gi.require_version('Gst', '1.0')
from gi.repository import Gst

channels, when, limiter_spec = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
Gst.init(None)
pipeline = Gst.parse_launch(
    f'filesrc location=in.wav ! wavparse ! audioconvert ! {limiter_spec} name=limiter ! '
    'audioconvert ! wavenc ! filesink location=out.wav')
limiter = pipeline.get_by_name('limiter')
frames, changed = 0, None

def before_buffer(pad, info):
    global frames, changed
    if changed is None and frames >= when:
        limiter.set_property('threshold', -15.0)
        changed = frames
    frames += info.get_buffer().get_size() // (4 * channels)
    return Gst.PadProbeReturn.OK

limiter.get_static_pad('sink').add_probe(Gst.PadProbeType.BUFFER, before_buffer)
pipeline.set_state(Gst.State.PLAYING)
msg = pipeline.get_bus().timed_pop_filtered(
    60 * Gst.SECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
pipeline.set_state(Gst.State.NULL)
if msg is None or msg.type != Gst.MessageType.EOS or changed is None:
    sys.exit('the pipeline did not play to its end: %s' % (msg and msg.type))
print(changed)
PY
)
    echo "threshold set to -15 dB before frame $changed"
    "$hostref" run $label $rate 4096 in.wav ref.wav at="$changed":0=-15 "${controls[@]}"
    compare out.wav 0
    # The change shows: the output differs from a run without it.
    "$hostref" run $label $rate 4096 in.wav unchanged.wav "${controls[@]}"
    if "$hostref" cmp unchanged.wav out.wav "$ch" tol=0 >/dev/null; then
      echo "FAIL: the property change left the output as it was"; exit 1
    fi
    ;;
  alsa)  # aplay -> plug -> ladspa -> file (raw float) -> null: bit for bit
    need aplay
    need ffmpeg
    rate=96000
    "$hostref" gen "$ch" $rate $((rate * 2)) 18 in.wav
    "$hostref" run $label $rate 4096 in.wav ref.wav "${controls[@]}"
    # The chain of docs/hosts.md in ~/.asoundrc, where ALSA reads it.
    export HOME=$work
    cat >.asoundrc <<EOF
pcm.zentiq {
  type plug
  slave.pcm {
    type ladspa
    path "$LADSPA_PATH"
    plugins [ { label $label input { controls [ ${controls[*]} ] } } ]
    slave.pcm { type file file "out.raw" format raw slave.pcm null }
  }
}
EOF
    aplay -q -D zentiq in.wav </dev/null
    ffmpeg -nostdin -hide_banner -loglevel error -f f32le -ar $rate -ac $ch -i out.raw \
      -c:a pcm_f32le out.wav
    compare out.wav 0
    ;;
  mlt)  # float all the way with mlt_audio_format=f32le: bit for bit
    need melt
    rate=48000
    # melt runs every LADSPA plug-in at 48 kHz whatever the audio's rate:
    # the mono recipe runs on 44.1 kHz audio and is compared with a run at
    # 48 kHz (and the delay the plug-in computes at 48 kHz).
    filerate=$rate
    [ "$layout" = mono ] && filerate=44100
    case $label in zntq_mono) id=5501 ;; zntq_stereo) id=5502 ;; zntq_5dot1) id=5503 ;; esac
    "$hostref" gen "$ch" $filerate $((filerate * 2)) 19 in.wav
    "$hostref" run $label $rate 4096 in.wav ref.wav "${controls[@]}"
    props=()
    for i in "${!controls[@]}"; do props+=("$i=${controls[$i]}"); done
    # melt (7.12) starts its file consumer's thread before it marks the
    # consumer running. A thread that gets that far first finds it not
    # running, writes nothing and stops, and melt then waits for it for
    # ever (on a busy machine, a few runs in a hundred). The thread opens
    # its output before it looks: through a pipe that is opened only once
    # melt has come back from starting the consumer (it then handles TERM),
    # the thread always finds the mark. The WAV header through a pipe keeps
    # its placeholder sizes; the samples are those of a file.
    mkfifo out.fifo
    melt -quiet in.wav -filter ladspa.$id "${props[@]}" \
      -consumer avformat:out.fifo f=wav acodec=pcm_f32le mlt_audio_format=f32le \
      channels=$ch frequency=$filerate </dev/null &
    melt=$!
    pids+=($melt)
    wait_for 60 melt_started $melt || { echo "FAIL: melt did not start its consumer"; exit 1; }
    cat out.fifo >out.wav &
    pids+=($!)
    wait_for 60 ended $melt || { echo "FAIL: melt did not finish"; exit 1; }
    wait $melt || { echo "FAIL: melt failed"; exit 1; }
    # A melt that ended without opening the pipe leaves cat waiting for a
    # writer: open and close the pipe once (read-write does not block).
    exec {fifo}<>out.fifo
    exec {fifo}>&-
    wait "${pids[-1]}"
    pids=("${pids[@]:0:${#pids[@]}-2}")
    compare out.wav 0
    ;;
  *) echo "unknown host $host"; exit 2 ;;
esac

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
hostref=$1 host=$2 layout=$3
: "${LADSPA_PATH:?LADSPA_PATH must point at the folder holding zentiq.so}"
work=$(mktemp -d "${TMPDIR:-/tmp}/zentiq-$host-$layout.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 143' TERM INT
cd "$work"

need() {
  command -v "$1" >/dev/null || { echo "SKIP: $1 is not installed"; exit 77; }
}
# Delay in frames: L = int(fs * 0.00125 + 0.49999999), plus 6 with inter-sample
# detection.
delay() { awk -v fs="$1" -v isp="$2" 'BEGIN { print int(fs * 0.00125 + 0.49999999) + 6 * isp }'; }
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
  sox:5dot1)         label=zntq_5dot1;  ch=6; controls=(-12 -0.1 -9 -0.3 -6 -0.6 3 1) ;;
  *:5dot1)           label=zntq_5dot1;  ch=6; controls=(-8 -0.5 -6 -1 -10 -3 0 1) ;;
  *) echo "unknown layout $layout"; exit 2 ;;
esac
if [ "$layout" = 5dot1 ]; then
  isp=${controls[7]}
  ceilings=${controls[1]},${controls[1]},${controls[3]},${controls[5]},${controls[1]},${controls[1]}
else
  isp=${controls[2]}
  ceilings=${controls[1]}
fi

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
  *) echo "unknown host $host"; exit 2 ;;
esac

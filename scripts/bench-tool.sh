#!/usr/bin/env bash
# The zentiq tool against ffmpeg in one run: CPU time (user + system) of
# each job on one core, as a multiple of real time, on a 10-minute stereo
# file and a 10-minute 5.1 file at 48 kHz (24-bit WAV), generated here from
# `zentiq demo`'s ten seconds of music (its drum peaks at -1 dBFS) and
# removed afterwards. Also run as `scripts/bench.sh --tool`. Beside the
# jobs, each kind of meter the tool runs is timed alone on the same file
# (build/bench/zentiq-meter-cost), so that what a pass spends on measuring
# shows in the same run.
#
#   scripts/bench-tool.sh [MINUTES]    (default 10)
#
# ZENTIQ_BENCH_CPU=n runs every job on CPU n (default: the CPU this script
# starts on). Needs ffmpeg (with its ladspa and loudnorm filters) and sox.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
for t in ffmpeg sox taskset; do
  command -v $t >/dev/null || { echo "bench-tool: needs $t" >&2; exit 1; }
done
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" --target zentiq zentiq_cli zentiq_meter_cost >/dev/null
dir=$PWD/build/bench
z=$dir/zentiq
plugin=$dir/zentiq.so
cpu=${ZENTIQ_BENCH_CPU:-$(awk '{print $39}' /proc/self/stat)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The material: the demo's ten seconds, repeated; 5.1 from its two channels
# (front pair as they are, centre their mix, LFE the left channel lowered,
# the rear pair swapped).
"$z" demo "$work/demo" -q >/dev/null
reps=$((minutes * 6 - 1))
# ffmpeg reads the float file unclipped; 4 dB down its peaks are at -1 dBFS.
ffmpeg -hide_banner -nostdin -loglevel error -i "$work/demo/input.wav" -af volume=-4dB -c:a pcm_s24le "$work/ten.wav"
sox "$work/ten.wav" "$work/stereo.wav" repeat $reps
sox "$work/stereo.wav" -b 24 "$work/surround.wav" remix 1 2 1v0.5,2v0.5 1v0.3 2 1
seconds=$((minutes * 60))

# cpu_time CMD...: the user and system seconds the command used (its output
# in $work/out, its messages in $work/err).
cpu_time() {
  /usr/bin/time -o "$work/time" -f '%U %S' taskset -c "$cpu" "$@" >"$work/out" 2>"$work/err" ||
    { cat "$work/err" >&2; exit 1; }
  awk '{printf "%.2f", $1 + $2}' "$work/time"
}
row() {  # name seconds-of-cpu [note]
  printf '| %s | %s | %.0f | %s |\n' "$1" "$2" "$(echo "$seconds / $2" | bc -l)" "${3:-}"
}
passes() { sed -n 's/.*"passes": \([0-9]*\).*/\1/p' "$work/out" | head -n 1; }
ff=(ffmpeg -hide_banner -nostdin -nostats -loglevel error -threads 1 -filter_threads 1 -y)
lad() { echo "ladspa=file=$plugin:plugin=$1:controls=$2"; }

echo "$(lscpu | sed -n 's/^Model name:[[:space:]]*//p' | head -n 1), CPU $cpu, ${minutes}-minute files at 48 kHz"
echo
echo "| job | CPU seconds | x real time | |"
echo "|---|---:|---:|---|"
for layout in stereo surround; do
  in=$work/$layout.wav
  label=zntq_stereo controls='c0=-6|c1=-1|c2=1'
  if [ $layout = surround ]; then
    label=zntq_5dot1 controls='c0=-6|c1=-1|c2=-6|c3=-1|c4=-6|c5=-1|c6=1|c7=1'
  fi
  echo "| **$layout** | | | |"
  row "ffmpeg: decode and write" "$(cpu_time "${ff[@]}" -i "$in" -c:a pcm_s24le "$work/copy.wav")"
  row "ffmpeg -af ladspa (zentiq, threshold -6, output -1, detection on)" \
    "$(cpu_time "${ff[@]}" -i "$in" -af "$(lad $label "$controls")" -c:a pcm_s24le "$work/ff.wav")"
  t=$(cpu_time "$z" process "$in" -o "$work/z.wav" -q --force --json --threshold -6 --ceiling -1)
  row "zentiq process --threshold -6 --ceiling -1 (guard on)" "$t" "$(passes) passes"
  t=$(cpu_time "$z" process "$in" -o "$work/z.wav" -q --force --json --threshold -6 --ceiling -1 --no-true-peak-guard)
  row "zentiq process --threshold -6 --ceiling -1 --no-true-peak-guard" "$t" "$(passes) pass"
  row "zentiq analyze" "$(cpu_time "$z" analyze --json "$in")"
  # The meters alone, on the file decoded in memory beforehand: what one
  # meter of each kind adds to a pass.
  cpu_time "$dir/zentiq-meter-cost" "$in" >/dev/null
  while IFS=: read -r what s; do row "one meter alone: $what" "${s# }"; done <"$work/out"
  t=$(cpu_time "$z" process "$in" -o "$work/t.wav" -q --force --json --target-lufs -14 --ceiling -1)
  row "zentiq process --target-lufs -14 --ceiling -1" "$t" "$(passes) passes"
  # ffmpeg's loudnorm in two passes: measure, then normalise with the figures.
  t1=$(cpu_time "${ff[@]}" -loglevel info -i "$in" -af loudnorm=I=-14:TP=-1:LRA=20:print_format=json -f null -)
  m() { sed -n "s/.*\"$1\" : \"\\([^\"]*\\)\".*/\\1/p" "$work/err"; }
  ln="loudnorm=I=-14:TP=-1:LRA=20:measured_I=$(m input_i):measured_TP=$(m input_tp):measured_LRA=$(m input_lra)"
  ln="$ln:measured_thresh=$(m input_thresh):offset=$(m target_offset):linear=true"
  t2=$(cpu_time "${ff[@]}" -i "$in" -af "$ln" -ar 48000 -c:a pcm_s24le "$work/ln.wav")
  row "ffmpeg loudnorm, two passes (-14 LUFS, -1 dBTP)" "$(echo "$t1 + $t2" | bc -l | xargs printf '%.2f')"
done

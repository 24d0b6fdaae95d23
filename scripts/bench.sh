#!/usr/bin/env bash
# Measures zentiq's three plug-ins, inter-sample detection off and on, against
# the peer limiters of Debian (swh, TAP, LSP) in one run and prints one table.
# Two floor cases run the bare per-frame dependency chain of one gain group
# and of three interleaved ones (bench/floor.cpp); each zentiq case gives its
# cycles per frame and its ratio to its floor (one group for mono and stereo,
# three for 5.1) beside its ratio to swh.
# Installs the peers and valgrind when missing and builds Release. Extra arguments go to zentiq-bench (for
# example --seconds 5 --reps 5). With --micro the Google Benchmark
# micro-benchmarks of the shipped loops run afterwards. With --profile only
# zentiq's six cases and the floors run, from a build with debug information,
# and the hottest lines of the engine's sources are printed per case
# (instructions per frame, callgrind). With --python the Python module is
# measured instead (bench/python_bench.py: Limiter.process against the C++
# host, zentiq.dask.process_files against zentiq process -j); the other
# arguments then go to that script. With --tool the zentiq tool is measured
# against ffmpeg instead (scripts/bench-tool.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
rest=()
tool=0
for a in "$@"; do
  if [ "$a" = --tool ]; then tool=1; else rest+=("$a"); fi
done
[ $tool = 1 ] && exec scripts/bench-tool.sh "${rest[@]}"
micro=0
profile=0
python=0
args=()
for a in "$@"; do
  case "$a" in
    --micro) micro=1 ;;
    --profile) profile=1 ;;
    --python) python=1 ;;
    *) args+=("$a") ;;
  esac
done
scripts/deps.sh swh-plugins tap-plugins lsp-plugins-ladspa util-linux
# The presets bench and profile (debug information) of CMakePresets.json.
preset=bench dir=build/bench
[ $profile = 1 ] && preset=profile dir=build/bench-profile
cmake --preset $preset >/dev/null
cmake --build --preset $preset -j "$(nproc)" >/dev/null

if [ $python = 1 ]; then
  cmake --build --preset $preset -j "$(nproc)" --target zentiq_python zentiq_cli zentiq_material >/dev/null
  echo "$(lscpu | sed -n 's/^Model name:[[:space:]]*//p' | head -n 1), $(nproc) CPUs"
  exec /usr/bin/python3 bench/python_bench.py --build "$dir" "${args[@]}"
fi

lsp=$(ls /usr/lib/ladspa/lsp-plugins-ladspa*.so 2>/dev/null | head -n 1)
[ -n "$lsp" ] || { echo "lsp-plugins-ladspa library not found" >&2; exit 1; }
lspLabel=http://lsp-plug.in/plugins/ladspa
zentiq=$PWD/$dir/zentiq.so
floor=$PWD/$dir/zentiq-floor.so

# The same drive for every plug-in: +6 dB into a -1 dBFS ceiling. zentiq has
# no input gain: its threshold of -6 dB is the drive, its output -1 dB the ceiling.
lspDrive=(--control "Input gain (G)=1.9952623" --control "Threshold (G)=0.8912509"
  --control "Automatic level regulation=0" --control "Gain boost=0")
peers=(
  --case "swh stereo" --plugin fast_lookahead_limiter_1913.so --label fastLookaheadLimiter
    --control "Input gain (dB)=6" --control "Limit (dB)=-1" --control "Release time (s)=0.5075"
  --case "tap mono" --plugin tap_limiter.so --label tap_limiter
    --control "Limit Level [dB]=-7" --control "Output Volume [dB]=6"
  --case "lsp mono" --plugin "$lsp" --label "$lspLabel/limiter_mono" "${lspDrive[@]}"
  --case "lsp stereo" --plugin "$lsp" --label "$lspLabel/limiter_stereo" "${lspDrive[@]}"
  --case "lsp stereo, oversampling" --plugin "$lsp" --label "$lspLabel/limiter_stereo" "${lspDrive[@]}"
    --control "Oversampling=5"
)
cases=(
  --case "floor, one group" --plugin "$floor" --label floor_group
  --case "floor, three groups" --plugin "$floor" --label floor_three_groups
)
for isp in 0 1; do
  name=off; [ $isp = 1 ] && name=on
  cases+=(
    --case "zentiq mono, detection $name" --plugin "$zentiq" --label zntq_mono
      --control "Threshold (dB)=-6" --control "Output (dB)=-1" --control "Inter-Sample Peaks=$isp"
      --floor "floor, one group"
    --case "zentiq stereo, detection $name" --plugin "$zentiq" --label zntq_stereo
      --control "Threshold (dB)=-6" --control "Output (dB)=-1" --control "Inter-Sample Peaks=$isp"
      --floor "floor, one group"
    --case "zentiq 5.1, detection $name" --plugin "$zentiq" --label zntq_5dot1
      --control "Threshold Quad (dB)=-6" --control "Output Quad (dB)=-1"
      --control "Threshold Center (dB)=-6" --control "Output Center (dB)=-1"
      --control "Threshold LFE (dB)=-6" --control "Output LFE (dB)=-1"
      --control "Inter-Sample Peaks=$isp" --floor "floor, three groups"
  )
done

# ZENTIQ_BENCH_CPU=n pins the run to CPU n (on a quiet machine it steadies
# the times; on a shared one a busy CPU makes them worse).
pin=()
if [ -n "${ZENTIQ_BENCH_CPU:-}" ]; then
  pin=(taskset -c "$ZENTIQ_BENCH_CPU")
fi
echo "$(lscpu | sed -n 's/^Model name:[[:space:]]*//p' | head -n 1), $(nproc) CPUs"
if [ $profile = 1 ]; then
  command -v valgrind >/dev/null || { echo "--profile needs valgrind" >&2; exit 1; }
  out="$dir/callgrind"
  rm -rf "$out"
  "$dir/zentiq-bench" --no-reference --seconds 1 --reps 1 --instructions --callgrind-seconds 2 \
    --callgrind-dir "$out" "${args[@]}" "${cases[@]}" | sed -n '1,/^$/p'
  frames=96000  # 2 s at 48 kHz
  # Each stage reads a file, so no stage is cut off by a reader that has
  # seen enough (a SIGPIPE under pipefail would end the script).
  for f in "$out"/*.callgrind; do
    [ -e "$f" ] || continue
    callgrind_annotate --auto=yes --show-percs=no "$f" >"$f.txt"
    echo "== $(basename "$f" .callgrind): instructions per frame by source file"
    awk '/file:function/ {p = 1; next} p && /^---/ {if (seen) exit; next} p && NF {seen = 1; print}' "$f.txt" >"$f.files"
    awk -v frames=$frames 'NR <= 6 { n = $1; gsub(/,/, "", n); sub(/^ *[0-9,]+ +/, ""); printf "%8.2f  %s\n", n / frames, $0 }' "$f.files"
    echo "   hottest lines of src/engine/"
    awk '/^-- Auto-annotated source: .*src\/engine\// {p = 1; next} /^-- Auto-annotated source/ {p = 0} p' "$f.txt" |
      grep -E '^ *[0-9][0-9,]* ' | grep -v -e '=>' -e 'events annotated' >"$f.lines" || true
    awk -v frames=$frames '{ n = $1; gsub(/,/, "", n); sub(/^ *[0-9,]+ +/, ""); printf "%8.2f  %s\n", n / frames, $0 }' "$f.lines" |
      sort -rn >"$f.sorted"
    head -n 20 "$f.sorted"
  done
  exit 0
fi
"${pin[@]}" "$dir/zentiq-bench" --instructions --reference "swh stereo" "${args[@]}" "${peers[@]}" "${cases[@]}"
if [ $micro = 1 ]; then
  "${pin[@]}" "$dir/bench/zentiq-microbench"
fi

#!/usr/bin/env bash
# Robustness runs beyond the ordinary test suite (scripts/test.sh):
#   asan  the whole suite built with AddressSanitizer, LeakSanitizer and
#         UndefinedBehaviorSanitizer (float-cast-overflow included), every
#         finding fatal (-fno-sanitize-recover=all)
#   tsan  the multi-instance thread test and the tool's meter thread built
#         with ThreadSanitizer
#   fuzz  libFuzzer (clang) on each plug-in for a bounded time, in parallel
#
# Usage: scripts/robust.sh [--long] [--fuzz-seconds N] [--jobs N] [stage ...]
#   stage         any of asan, tsan, fuzz (default: all three)
#   --long        fuzz each plug-in for an hour and run the ceiling property
#                 test with 10^8 frames per plug-in (under the sanitizers)
#   --fuzz-seconds N   fuzzing time per plug-in (default 60, 3600 with --long)
#
# Build directories: build/robust-asan, build/robust-tsan, build/robust-fuzz.
# The fuzzers keep their growing corpus in build/robust-fuzz/corpus/<plug-in>
# and write any crashing input to build/robust-fuzz/artifacts/; replay one
# with  ZENTIQ_FUZZ_PLUGIN=<0..5> build/robust-fuzz/zentiq_fuzz <file>
# (3 to 5: the LV2 maximizers).
set -uo pipefail
cd "$(dirname "$0")/.."

long=0
fuzz_seconds=""
jobs=$(nproc)
stages=()
while [ $# -gt 0 ]; do
  case "$1" in
    --long) long=1 ;;
    --fuzz-seconds) fuzz_seconds="$2"; shift ;;
    --jobs) jobs="$2"; shift ;;
    asan|tsan|fuzz) stages+=("$1") ;;
    *) echo "usage: $0 [--long] [--fuzz-seconds N] [--jobs N] [asan|tsan|fuzz ...]" >&2; exit 2 ;;
  esac
  shift
done
[ ${#stages[@]} -eq 0 ] && stages=(asan tsan fuzz)
[ -z "$fuzz_seconds" ] && fuzz_seconds=$([ $long = 1 ] && echo 3600 || echo 60)

scripts/deps.sh || exit 1

failed=()
want() { [[ " ${stages[*]} " == *" $1 "* ]]; }

# Configures and builds the preset $1 of CMakePresets.json into its folder
# $2, quietly into $2/build.log; shows the errors when the build fails.
build() {
  local preset="$1" dir="$2"
  cmake --preset "$preset" >/dev/null || return 1
  if ! cmake --build --preset "$preset" -j "$jobs" >"$dir/build.log" 2>&1; then
    grep -E "error|Error" "$dir/build.log" | head -30
    return 1
  fi
}

# --- AddressSanitizer + UndefinedBehaviorSanitizer, whole suite --------------
if want asan; then
  echo "== asan+ubsan: whole suite =="
  dir=build/robust-asan
  # The sanitizers' options are the test preset's. Tests that run the library
  # under valgrind cannot take a sanitized build; the package test rebuilds the
  # whole tree through cpack and checks the package's contents, not the
  # library, and is left to the plain build; Ardour (ardour7-lua) does not
  # start with the sanitizer runtime preloaded (no output in 60 s) and melt
  # hangs idle with it even without a plug-in in its chain, so their tests
  # too run in the plain build only: the preset leaves them out.
  if build asan "$dir"; then
    long_env=()
    [ $long = 1 ] && long_env=(ZENTIQ_CEILING_FRAMES=100000000)
    # Tests labelled external-host run a program of another project with the
    # sanitizer runtime preloaded (see the top-level CMakeLists.txt). A test
    # that fails here fails the run.
    if ! env "${long_env[@]}" ctest --preset asan -j "$jobs" >"$dir/ctest.log" 2>&1; then
      sed -n '/^The following tests FAILED:/,$p' "$dir/ctest.log"
      failed+=("asan: tests (see $dir/ctest.log)")
    fi
    grep -E "tests passed|Total Test time" "$dir/ctest.log"
  else
    failed+=("asan: build")
  fi
fi

# --- ThreadSanitizer, concurrency test ---------------------------------------
if want tsan; then
  echo "== tsan: instances on parallel threads, the tool's meter thread =="
  dir=build/robust-tsan
  if build tsan "$dir"; then
    # Without address-space randomisation: TSan's fixed shadow layout does not
    # fit every randomised mapping of newer kernels.
    if ! setarch "$(uname -m)" -R ctest --preset tsan; then
      failed+=("tsan: robust_concurrency, cli_thread_tests")
    fi
  else
    failed+=("tsan: build")
  fi
fi

# --- libFuzzer, each plug-in ---------------------------------------------------
if want fuzz; then
  echo "== fuzz: ${fuzz_seconds} s per plug-in =="
  dir=build/robust-fuzz
  if build fuzz "$dir" && ctest --preset fuzz >"$dir/ctest.log" 2>&1; then
    mkdir -p "$dir/artifacts"
    pids=()
    # The limiters, then the maximizers of the same layouts (seeded from the
    # limiters' corpora).
    names=(mono stereo 5dot1 maximizer-mono maximizer-stereo maximizer-5dot1)
    seeds=(mono stereo 5dot1 mono stereo 5dot1)
    for p in 0 1 2 3 4 5; do
      name=${names[$p]}
      mkdir -p "$dir/corpus/$name"
      ZENTIQ_FUZZ_PLUGIN=$p "$dir/zentiq_fuzz" -max_total_time="$fuzz_seconds" -timeout=30 \
        -rss_limit_mb=4096 -max_len=8192 -print_final_stats=1 \
        -artifact_prefix="$dir/artifacts/$name-" "$dir/corpus/$name" "fuzz/corpus/${seeds[$p]}" \
        >"$dir/$name.log" 2>&1 &
      pids+=($!)
    done
    for p in 0 1 2 3 4 5; do
      name=${names[$p]}
      if wait "${pids[$p]}"; then
        echo "$name: $(grep -E '^stat::number_of_executed_units' "$dir/$name.log" | awk '{print $2}') inputs, no finding"
      else
        grep -E "FAULT|ERROR|runtime error|SUMMARY|Test unit written" "$dir/$name.log" | head -20
        failed+=("fuzz: $name (see $dir/$name.log)")
      fi
    done
  else
    failed+=("fuzz: build or seed replay (see $dir/build.log, $dir/ctest.log)")
  fi
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "robustness runs failed:"
  printf '  %s\n' "${failed[@]}"
  exit 1
fi
echo "robustness runs passed: ${stages[*]}"

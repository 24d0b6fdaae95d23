#!/usr/bin/env bash
# Robustness runs beyond the ordinary test suite (scripts/test.sh):
#   asan  the whole suite built with AddressSanitizer, LeakSanitizer and
#         UndefinedBehaviorSanitizer (float-cast-overflow included), every
#         finding fatal (-fno-sanitize-recover=all)
#   tsan  the multi-instance thread test built with ThreadSanitizer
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
# with  ZENTIQ_FUZZ_PLUGIN=<0|1|2> build/robust-fuzz/zentiq_fuzz <file>.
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

# Builds the project in $1 with the sanitizer options $2 for compiling and
# linking every kind of binary.
configure() {
  local dir="$1" flags="$2"
  shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
    "-DCMAKE_EXE_LINKER_FLAGS=$flags" "-DCMAKE_SHARED_LINKER_FLAGS=$flags" \
    "-DCMAKE_MODULE_LINKER_FLAGS=$flags" "$@" >/dev/null
}

# Builds quietly into $1/build.log; shows its end when the build fails.
build() {
  local dir="$1"
  shift
  if ! cmake --build "$dir" -j "$jobs" "$@" >"$dir/build.log" 2>&1; then
    grep -E "error|Error" "$dir/build.log" | head -30
    return 1
  fi
}

# --- AddressSanitizer + UndefinedBehaviorSanitizer, whole suite --------------
if want asan; then
  echo "== asan+ubsan: whole suite =="
  dir=build/robust-asan
  san="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer"
  export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export LSAN_OPTIONS="suppressions=$PWD/tests/robust/lsan.supp:print_suppressions=0"
  if configure "$dir" "$san" && build "$dir"; then
    # Tests that run the library under valgrind cannot take a sanitized build;
    # the package test rebuilds the whole tree through cpack and checks the
    # package's contents, not the library, and is left to the plain build;
    # Ardour (ardour7-lua) does not start with the sanitizer runtime preloaded
    # (no output in 60 s), so its test too runs in the plain build only.
    exclude='valgrind|benchhost\.instructions|packaging\.deb|lv2\.hosts\.ardour'
    long_env=()
    [ $long = 1 ] && long_env=(ZENTIQ_CEILING_FRAMES=100000000)
    if ! (cd "$dir" && env "${long_env[@]}" ctest -j "$jobs" -E "$exclude" --timeout 1800 >ctest.log 2>&1); then
      # Programs that are not built with the sanitizer (applyplugin, sox,
      # ecasound, ffmpeg, mpv, the PipeWire daemon) can only load the
      # sanitized library with the runtime preloaded. A failing test runs
      # again alone, then (unless it failed on a leak of its own) with the
      # runtime preloaded and leak checking off, since the leaks would be the
      # host program's; bad accesses and undefined behaviour still abort.
      runtime=$(gcc -print-file-name=libasan.so)
      cp "$dir/Testing/Temporary/LastTestsFailed.log" "$dir/failed-in-parallel.log" 2>/dev/null
      while IFS=: read -r number name; do
        [ -z "$number" ] && continue
        # (The same exclusion keeps the test numbers of the parallel run.)
        # Alone, without the load of the parallel run (the sanitized build is
        # several times slower, which some timed-out tests do not expect).
        if out=$(cd "$dir" && ctest -E "$exclude" -I "$number,$number" --timeout 1800 --output-on-failure 2>&1); then
          echo "passed when run alone: $name"
          continue
        fi
        if ! grep -q "LeakSanitizer: detected memory leaks" <<<"$out"; then
          if out=$(cd "$dir" && LD_PRELOAD="$runtime" ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" \
                   ctest -E "$exclude" -I "$number,$number" --timeout 1800 --output-on-failure 2>&1); then
            echo "passed with the runtime preloaded: $name"
            continue
          fi
        fi
        echo "$out" | tail -40
        failed+=("asan: $name")
      done <"$dir/failed-in-parallel.log"
    fi
    grep -E "tests passed|Total Test time" "$dir/ctest.log"
  else
    failed+=("asan: build")
  fi
  unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
fi

# --- ThreadSanitizer, concurrency test ---------------------------------------
if want tsan; then
  echo "== tsan: instances on parallel threads =="
  dir=build/robust-tsan
  if configure "$dir" "-fsanitize=thread -fno-omit-frame-pointer" -DZENTIQ_TOOLS=OFF -DZENTIQ_BENCH=OFF &&
     build "$dir" --target zentiq zentiq_lv2 robust_concurrency; then
    # Without address-space randomisation: TSan's fixed shadow layout does not
    # fit every randomised mapping of newer kernels.
    if ! (cd "$dir" && TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
          setarch "$(uname -m)" -R tests/robust/robust_concurrency); then
      failed+=("tsan: robust_concurrency")
    fi
  else
    failed+=("tsan: build")
  fi
fi

# --- libFuzzer, each plug-in ---------------------------------------------------
if want fuzz; then
  echo "== fuzz: ${fuzz_seconds} s per plug-in =="
  dir=build/robust-fuzz
  if CC=clang CXX=clang++ cmake -S fuzz -B "$dir" >/dev/null && build "$dir"; then
    mkdir -p "$dir/artifacts"
    pids=()
    names=(mono stereo 5dot1)
    for p in 0 1 2; do
      name=${names[$p]}
      mkdir -p "$dir/corpus/$name"
      ZENTIQ_FUZZ_PLUGIN=$p "$dir/zentiq_fuzz" -max_total_time="$fuzz_seconds" -timeout=30 \
        -rss_limit_mb=4096 -max_len=8192 -print_final_stats=1 \
        -artifact_prefix="$dir/artifacts/$name-" "$dir/corpus/$name" "fuzz/corpus/$name" \
        >"$dir/$name.log" 2>&1 &
      pids+=($!)
    done
    for p in 0 1 2; do
      name=${names[$p]}
      if wait "${pids[$p]}"; then
        echo "$name: $(grep -E '^stat::number_of_executed_units' "$dir/$name.log" | awk '{print $2}') inputs, no finding"
      else
        grep -E "FAULT|ERROR|runtime error|SUMMARY|Test unit written" "$dir/$name.log" | head -20
        failed+=("fuzz: $name (see $dir/$name.log)")
      fi
    done
  else
    failed+=("fuzz: build")
  fi
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "robustness runs failed:"
  printf '  %s\n' "${failed[@]}"
  exit 1
fi
echo "robustness runs passed: ${stages[*]}"

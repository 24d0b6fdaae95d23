#!/usr/bin/env bash
# Builds zentiq for x86-64 and for 32-bit x86 (SSE arithmetic) and runs the
# whole test suite on both. Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
status=0
for target in x86-64 i386; do
  dir="build/test-$target"
  flags=()
  [ "$target" = i386 ] && flags+=(-DZENTIQ_M32=ON)
  echo "== $target =="
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs") || status=1
done
exit $status

#!/usr/bin/env bash
# Builds zentiq for x86-64 and for 32-bit x86 (SSE arithmetic) and runs the
# whole test suite on both (the presets x86-64 and i386 of CMakePresets.json).
# Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
status=0
for preset in x86-64 i386; do
  echo "== $preset =="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" || status=1
done
exit $status

#!/usr/bin/env bash
# Builds zentiq (the plug-in library and the command-line tool), installs the
# library for this user (~/.ladspa), shows the three plug-ins as a LADSPA host
# sees them, and runs the tool's demo: a generated test signal limited at a
# few settings, with the before/after table, WAV files and plots written to
# ./zentiq-demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DZENTIQ_TESTS=OFF -DZENTIQ_TOOLS=ON >/dev/null
cmake --build build/release -j "$(nproc)"
mkdir -p "$HOME/.ladspa"
install -m 644 build/release/zentiq.so "$HOME/.ladspa/zentiq.so"
echo "installed $HOME/.ladspa/zentiq.so"
LADSPA_PATH="$HOME/.ladspa" analyseplugin zentiq.so
echo
build/release/zentiq demo zentiq-demo --force

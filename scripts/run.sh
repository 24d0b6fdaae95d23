#!/usr/bin/env bash
# Builds zentiq (the plug-in library, the LV2 bundle and the command-line
# tool), installs the library and the bundle for this user (~/.ladspa,
# ~/.lv2), shows the three plug-ins as a LADSPA host and an LV2 host see
# them, and runs the tool's demo: a generated test signal limited at a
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
mkdir -p "$HOME/.lv2/zentiq.lv2"
install -m 644 build/release/lv2/zentiq.lv2/* "$HOME/.lv2/zentiq.lv2/"
echo "installed $HOME/.lv2/zentiq.lv2"
LV2_PATH="$HOME/.lv2" lv2info urn:zentiq:stereo
echo
build/release/zentiq demo zentiq-demo --force

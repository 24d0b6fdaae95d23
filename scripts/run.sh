#!/usr/bin/env bash
# Builds zentiq, installs the plug-in library for this user (~/.ladspa) and
# shows the three plug-ins as a LADSPA host sees them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DZENTIQ_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
mkdir -p "$HOME/.ladspa"
install -m 644 build/release/zentiq.so "$HOME/.ladspa/zentiq.so"
echo "installed $HOME/.ladspa/zentiq.so"
LADSPA_PATH="$HOME/.ladspa" analyseplugin zentiq.so

#!/usr/bin/env bash
# Measures how zentiq and the peer limiters of Debian sound: every limiter on
# the same corpus, each at the ceiling setting that puts its output at
# -1.0 dBTP (reference meter, 16x oversampling), at drives of 3, 6 and 12 dB.
# Prints one table and writes build/quality/results/ (results.md,
# results.json, gain-vs-distortion.png, gain-traces.png). Installs the peers
# and the corpus's packages when missing, renders the corpus into
# build/corpus once (delete it to render again) and builds Release into
# build/quality. Extra arguments go to scripts/quality.py (for example
# --drives 6, --jobs 4, --only "zentiq,LSP"). Methods: docs/quality.md.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh swh-plugins tap-plugins lsp-plugins-ladspa zam-plugins x42-plugins calf-plugins lv2file \
  lilv-utils fluidsynth fluid-soundfont-gm hydrogen-drumkits espeak-ng python3 util-linux
dir=build/quality
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DZENTIQ_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$(( $(nproc) < 6 ? $(nproc) : 6 ))" --target zentiq zentiq_cli zentiq_quality >/dev/null
"$dir/zentiq-quality" selftest >/dev/null || { "$dir/zentiq-quality" selftest; exit 1; }
python3 scripts/corpus.py build/corpus
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
git diff --quiet HEAD -- 2>/dev/null || commit="$commit (with local changes)"
cpu="$(lscpu | sed -n 's/^Model name:[[:space:]]*//p' | head -n 1), $(nproc) CPUs"
python3 scripts/quality.py --tool "$dir/zentiq-quality" --zentiq-so "$PWD/$dir/zentiq.so" \
  --zentiq-cli "$dir/zentiq" --corpus build/corpus --out "$dir/results" \
  --header "Measured at commit $commit with scripts/quality.sh on $cpu, $(date -u +%Y-%m-%d)." "$@"

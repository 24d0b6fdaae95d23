#!/usr/bin/env bash
# Builds the Python module zentiq and installs it for the current user, on
# Debian 12: the package into the user's site folder of /usr/bin/python3
# (python3 -m site --user-site) and the plug-in library that its file jobs
# load into ~/.ladspa, where the tool's search finds it. Installs the Debian
# packages it needs first when any is missing (with sudo unless root); no
# other download.
#
# Usage: scripts/install-python.sh [--no-deps]
#   --no-deps   do not install Debian packages (they must be there already)
# Build folder: build/python-user. Uninstall: rm -r "$(python3 -m site
# --user-site)/zentiq" ~/.ladspa/zentiq.so
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/apt.sh
deps=1
case "${1:-}" in
  "") ;;
  --no-deps) deps=0 ;;
  *) echo "usage: $0 [--no-deps]" >&2; exit 2 ;;
esac
python=/usr/bin/python3
pkgs=(cmake g++ make pkg-config ladspa-sdk libsndfile1-dev libebur128-dev libcairo2-dev libsoxr-dev
  libcli11-dev nlohmann-json3-dev python3-dev pybind11-dev python3-pybind11 python3-numpy)
[ $deps = 0 ] || install_missing "${pkgs[@]}"
site=$("$python" -m site --user-site)
build=build/python-user
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZENTIQ_TESTS=OFF -DZENTIQ_BENCH=OFF \
  -DPython_EXECUTABLE="$python" -DZENTIQ_PYTHON_SITE="$site" >/dev/null
cmake --build "$build" -j "$(nproc)" --target zentiq zentiq_python
cmake --install "$build" --component python
install -D -m 644 "$build/zentiq.so" "$HOME/.ladspa/zentiq.so"
echo "installed: $site/zentiq and $HOME/.ladspa/zentiq.so"
# From another folder, so that the package imported is the installed one.
(cd / && "$python" -c 'import zentiq; print("import zentiq:", zentiq.__file__)')

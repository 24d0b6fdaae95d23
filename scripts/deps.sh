#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when any is missing.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/apt.sh"
pkgs=(
  cmake g++ g++-multilib make pkg-config
  clang-format clang-tidy
  libgtest-dev libbenchmark-dev
  ladspa-sdk sox libsox-fmt-all ecasound ffmpeg
  libsndfile1-dev libebur128-dev libcairo2-dev libsoxr-dev libcli11-dev nlohmann-json3-dev
  valgrind
  liblrdf0-dev pipewire pipewire-bin wireplumber dpkg-dev mpv
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad python3-gi gir1.2-gstreamer-1.0 alsa-utils melt
  clang libclang-rt-14-dev
  lv2-dev sordi liblilv-dev lilv-utils serdi lv2file jalv jackd2 ardour
  python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest python3-distributed
)
# Extra packages named by the caller (for example the benchmark's peers).
pkgs+=("$@")
install_missing "${pkgs[@]}"

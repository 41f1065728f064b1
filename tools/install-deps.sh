#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need,
# only those that are missing, and changes nothing else on the system.
#
# Debian's ffmpeg and libavcodec depend on libmfx1, whose hardware runtime
# opens sessions even where there is no GPU; the library tells such a
# machine apart by itself (its hardware probe asks the encoder too), so that
# runtime stays where the package put it. libmfx-dev, libmfx-tools and
# onevpl-tools are not needed and are never installed.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config python3
  libvpl-dev libx264-dev libva-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix
  libcli11-dev
  ffmpeg x264 libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libyuv-dev
  clang-14 libclang-rt-14-dev
  # The release build's memory check: only valgrind sees libx264's writes.
  valgrind
  # The GStreamer element and its tests; x264enc (plugins-ugly) is the peer.
  # Never gstreamer1.0-plugins-bad: it ships an encoder for the GPU vendor's
  # video API, which the project stays away from.
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
  gstreamer1.0-libav libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  # The OBS Studio plug-in and its tests: libobs to build against, OBS itself,
  # a headless display with Mesa's renderer, obs-websocket's client.
  obs-studio libobs-dev xvfb xauth libgl1-mesa-dri python3-websocket
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -qq
  # No recommends: only what the build and the tests use.
  as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# An earlier version of this script moved libmfxhw64.so.1 aside with local
# diversions into kestrel-parked/. Give the files back to their package.
parked_dir=/usr/lib/x86_64-linux-gnu/kestrel-parked
parked=$(dpkg-divert --list 2>/dev/null | awk -v dir="$parked_dir/" \
  '$1 == "local" && $2 == "diversion" && index($NF, dir) == 1 { print $4 }')
if [ -n "$parked" ]; then
  while IFS= read -r original; do
    echo "restoring $original (moved aside by an earlier version of this script)"
    as_root dpkg-divert --quiet --local --rename --remove "$original"
  done <<<"$parked"
  if [ -d "$parked_dir" ]; then as_root rmdir --ignore-fail-on-non-empty "$parked_dir"; fi
  as_root ldconfig
fi

for p in libmfx-dev libmfx-tools onevpl-tools; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    echo "note: $p is installed; the build does not use it" >&2
  fi
done

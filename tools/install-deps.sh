#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need,
# only those that are missing. Never installs libmfx-dev, libmfx1,
# libmfx-tools or onevpl-tools: the first two make the hardware probe report
# hardware that is not there.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config python3
  libvpl-dev libx264-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix
  libcli11-dev
  ffmpeg x264 libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libyuv-dev
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  # No recommends: libvpl2 would otherwise pull in a hardware runtime.
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

for p in libmfx1 libmfx-dev libmfx-tools onevpl-tools; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    echo "warning: $p is installed; the hardware probe and the tests may report hardware that is not there" >&2
  fi
done

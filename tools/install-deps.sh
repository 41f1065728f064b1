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

# Debian's ffmpeg and libavcodec (which the tests decode with) depend on
# libmfx1, whose hardware runtime libmfxhw64.so.1 answers a hardware session
# request with success even where there is no GPU: the dispatcher then picks it
# for MFX_IMPL_HARDWARE and MFX_IMPL_AUTO, the hardware probe reports hardware
# that is not there, and every encode fails. On a machine without a GPU render
# node the hardware runtime can only mislead, so it is diverted out of the
# dispatcher's reach (dpkg-divert, undone by tools/restore-mfx-runtime.sh).
# libmfx.so.1, which libavcodec links, stays.
mfx_dir=/usr/lib/x86_64-linux-gnu
parked=$mfx_dir/kestrel-parked
if ! ls /dev/dri/renderD* >/dev/null 2>&1; then
  for f in "$mfx_dir"/libmfxhw64.so.1*; do
    [ -e "$f" ] || [ -L "$f" ] || continue
    case "$f" in *.dpkg-*) continue ;; esac
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" mkdir -p "$parked"
    echo "no GPU here: parking $f (it would report hardware that is not there)"
    "${sudo_cmd[@]}" dpkg-divert --quiet --local --rename --divert "$parked/$(basename "$f")" --add "$f"
    "${sudo_cmd[@]}" ldconfig
  done
fi

for p in libmfx-dev libmfx-tools onevpl-tools; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    echo "warning: $p is installed; it is not needed and may report hardware that is not there" >&2
  fi
done

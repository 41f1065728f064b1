#!/usr/bin/env bash
# Puts back the Media SDK hardware runtime that install-deps.sh parked on a
# machine without a GPU.
set -euo pipefail
mfx_dir=/usr/lib/x86_64-linux-gnu
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
for f in "$mfx_dir"/kestrel-parked/libmfxhw64.so.1*; do
  [ -e "$f" ] || [ -L "$f" ] || continue
  "${sudo_cmd[@]}" dpkg-divert --quiet --local --rename --remove "$mfx_dir/$(basename "$f")"
done

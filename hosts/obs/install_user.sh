#!/usr/bin/env bash
# Puts the plug-in of a build tree into the per-user folder that OBS Studio
# reads, with the library and the software runtime beside it:
#   hosts/obs/install_user.sh [BUILD_DIR]    (default build/release)
# OBS then lists "Kestrel H.264" under Settings > Output > Recording > Encoder.
set -euo pipefail
build=${1:-build/release}
config=${XDG_CONFIG_HOME:-$HOME/.config}
target="$config/obs-studio/plugins/obs-kestrel"
for f in obs-plugins/64bit/obs-kestrel.so lib/libKestrel_x64.so lib/libvplswref64.so.1; do
  [ -e "$build/$f" ] || { echo "$build/$f is missing: build the tree first" >&2; exit 1; }
done
mkdir -p "$target/bin/64bit" "$target/data"
cp "$build/obs-plugins/64bit/obs-kestrel.so" "$build/lib/libKestrel_x64.so" "$build/lib/libvplswref64.so.1" \
  "$target/bin/64bit/"
cp -r "$build/obs-plugins/data/obs-kestrel/." "$target/data/"
echo "installed into $target"

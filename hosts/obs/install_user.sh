#!/usr/bin/env bash
# Puts the OBS Studio plug-in into the per-user folder that OBS reads, with
# the library and the software runtime beside it:
#   hosts/obs/install_user.sh              installs the packages that are
#                                          missing (tools/install-deps.sh),
#                                          builds the release tree's plug-in
#                                          and installs it
#   hosts/obs/install_user.sh BUILD_DIR    installs BUILD_DIR's, built already
# OBS then lists "Kestrel H.264" under Settings > Output (Advanced) >
# Recording or Streaming > Encoder.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
if (($# == 0)); then
  (
    cd "$here"
    ./tools/install-deps.sh
    cmake --preset release >/dev/null
    cmake --build --preset release --target obs-kestrel
  ) >&2
  build="$here/build/release"
else
  build=$1
fi
config=${XDG_CONFIG_HOME:-$HOME/.config}
target="$config/obs-studio/plugins/obs-kestrel"
for f in obs-plugins/64bit/obs-kestrel.so lib/libKestrel_x64.so lib/libvplswref64.so.1; do
  [ -e "$build/$f" ] || {
    echo "$build/$f is missing: build the tree first (or run $0 without arguments, which does)" >&2
    exit 1
  }
done
mkdir -p "$target/bin/64bit" "$target/data"
cp "$build/obs-plugins/64bit/obs-kestrel.so" "$build/lib/libKestrel_x64.so" "$build/lib/libvplswref64.so.1" \
  "$target/bin/64bit/"
cp -r "$build/obs-plugins/data/obs-kestrel/." "$target/data/"
echo "installed into $target"

#!/usr/bin/env bash
# cmake --install gives a tree a host can use with nothing but
# find_package(Kestrel): header, library, runtime, tool and package file.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset release >/dev/null
cmake --build --preset release --target kestrel-encode >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install build/release --prefix "$prefix" >/dev/null
for f in include/Kestrel.h lib/libKestrel_x64.so lib/libvplswref64.so.1 bin/kestrel-encode \
  lib/cmake/Kestrel/KestrelConfig.cmake lib/cmake/Kestrel/KestrelConfigVersion.cmake; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
cmake -S tests/tool/package_host -B "$work/host" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/host" >/dev/null
# Nothing on the library path: the host finds the library through its build
# RPATH, the dispatcher finds the runtime beside the library.
env -u LD_LIBRARY_PATH "$work/host/package_host"
# The installed tool finds the installed library beside it by itself.
env -u LD_LIBRARY_PATH "$prefix/bin/kestrel-encode" --pattern -o "$work/t.h264" --size 320x240 --frames 10 --quiet \
  --stats-json "$work/t.json"
grep -q "\"library\": \"$prefix/bin/../lib/libKestrel_x64.so\"" "$work/t.json" ||
  { echo "the installed tool did not load the installed library" >&2; grep library "$work/t.json" >&2; exit 1; }
echo "installed tree: package, library, runtime and tool work"

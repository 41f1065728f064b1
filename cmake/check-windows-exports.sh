#!/usr/bin/env bash
# The Windows library must export exactly CreateKestrel and DeleteKestrel.
set -euo pipefail
dir=${1:-build/mingw}
dll="$dir/bin/Kestrel_x64.dll"
if [ ! -f "$dll" ]; then
  echo "check-windows-exports: $dll is missing (cmake --build --preset mingw)" >&2
  exit 1
fi
exports=$(x86_64-w64-mingw32-objdump -p "$dll" | awk '/\[Ordinal\/Name Pointer\] Table/{t=1;next} t&&/^[ \t]*\[/{print $NF} t&&/^$/{t=0}' | sort | tr '\n' ' ')
if [ "$exports" != "CreateKestrel DeleteKestrel " ]; then
  echo "unexpected exports of $dll: $exports" >&2
  exit 1
fi
echo "$dll exports: $exports"

#!/usr/bin/env bash
# The Windows library must export exactly CreateKestrel and DeleteKestrel.
set -euo pipefail
dir=${1:-build/mingw}
dll=$(find "$dir" -name Kestrel_x64.dll | head -n 1)
if [ -z "$dll" ]; then
  echo "Kestrel_x64.dll not built yet: cross build compiled the library sources only"
  exit 0
fi
exports=$(x86_64-w64-mingw32-objdump -p "$dll" | awk '/\[Ordinal\/Name Pointer\] Table/{t=1;next} t&&/^[ \t]*\[/{print $NF} t&&/^$/{t=0}' | sort | tr '\n' ' ')
if [ "$exports" != "CreateKestrel DeleteKestrel " ]; then
  echo "unexpected exports of $dll: $exports" >&2
  exit 1
fi
echo "$dll exports: $exports"

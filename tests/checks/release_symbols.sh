#!/usr/bin/env bash
# The shipped library exports CreateKestrel and DeleteKestrel alone and
# carries no test control: nothing of the Direct3D stand-in's controls
# (tests/support/d3d_control.h), of the scripted video API or of the virtual
# clock, not even as a local symbol.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${KESTREL_RELEASE_BUILD:-build/release}"
if [ "$build" = build/release ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target Kestrel_x64 >/dev/null
fi
library="$build/lib/libKestrel_x64.so"
[ -f "$library" ] || { echo "release_symbols: $library is missing" >&2; exit 1; }

exports=$(nm -D --defined-only "$library" | awk '{print $NF}' | sort | tr '\n' ' ')
if [ "$exports" != "CreateKestrel DeleteKestrel " ]; then
  echo "release_symbols: $library exports: $exports" >&2
  exit 1
fi

symbols=$(nm -C "$library")
# A stripped library would pass the search below without saying anything.
if ! grep -q 'CIntelKestrel::EncodeFrame' <<<"$symbols"; then
  echo "release_symbols: $library has no symbol table to check" >&2
  exit 1
fi
controls='d3dstandin::(FailCall|ForcePitch|Reset|Calls|Live|Locked|OpenHandles|Last|DesktopWindow)'
controls+='|d3dstandin::.*(Shared|State)\b|fakemfx::|VirtualSlept|VirtualSleepCalls|ResetVirtualSleep'
if found=$(grep -E "$controls" <<<"$symbols"); then
  echo "release_symbols: test controls in $library:" >&2
  echo "$found" >&2
  exit 1
fi
echo "release_symbols: $library exports $exports and carries no test control"

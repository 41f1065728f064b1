#!/usr/bin/env bash
# The short soak, on the sanitized test build: 400 Start / Stop cycles and
# 20,000 small frames through one encoder object; the heap in use must stay
# flat and every frame come back in order. tests/reliability/soak.sh runs the
# full form on a build without sanitizers, where resident memory is bounded.
# On a build without sanitizers (the plain Release build) resident memory is
# bounded here too: the C library's arenas settle over the first few dozen
# cycles, from one build to the next at other times, so the cycles are enough
# for the first tenth, where growth is measured from, to come after that.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${KESTREL_TEST_BUILD:-build/test}"
soak="$build/bin/kestrel_soak"
if [ ! -x "$soak" ]; then
  echo "soak_short: $soak is missing (cmake --build --preset test)" >&2
  exit 1
fi
LD_LIBRARY_PATH="$build/lib" "$soak" --cycles 400 --frames 20000 --max-growth-kb 2048 >"$build/soak_short.log"
grep '^soak' "$build/soak_short.log"

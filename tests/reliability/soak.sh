#!/usr/bin/env bash
# The full soak: 1,000 Start / Stop cycles and 100,000 small frames through one
# encoder object, on a build without sanitizers (build/soak), with resident
# memory and the heap each allowed to grow by at most 2 MB between the end of
# the first tenth and the end of the last tenth of each phase.
#
#   bash tests/reliability/soak.sh [--cycles N] [--frames N] [--max-growth-kb N]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/soak
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTREL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target kestrel_soak kestrel_runtime
args=(--cycles 1000 --frames 100000 --max-growth-kb 2048)
if [ $# -gt 0 ]; then args=("$@"); fi
LD_LIBRARY_PATH="$build/lib" "$build/bin/kestrel_soak" "${args[@]}" | grep '^soak'

#!/usr/bin/env bash
# bench_runtime_overhead on the release build: every call it makes succeeds
# and the runtime's stream is byte for byte the one libx264 makes when fed
# directly with the same settings. Its timing is printed, not judged: the
# figure in docs/PERFORMANCE.md comes from a quiet machine.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset release >/dev/null
cmake --build --preset release --target bench_runtime_overhead kestrel_runtime >/dev/null
LD_LIBRARY_PATH=build/release/lib build/release/bin/bench_runtime_overhead --benchmark_color=false |
  grep -E '^(runtime|streams)'
exit "${PIPESTATUS[0]}"

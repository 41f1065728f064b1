#!/usr/bin/env bash
# Runs each fuzz target for a bounded time and fails on the first crash.
#
#   bash fuzz/run.sh [--seconds N] [--build DIR] [--target NAME] [--corpus-dir DIR]
#
# --seconds     time per target (default 30)
# --build       the fuzz build tree (default build/fuzz, from `cmake --preset fuzz`)
# --target      run only this target (host_calls or runtime_params)
# --corpus-dir  keep the grown corpus there (one folder per target) instead of
#               a temporary folder; the seeds in fuzz/corpus are read either way
#
# Each target logs to <build>/fuzz-logs/<target>.log; a crash leaves its input
# as <build>/fuzz-logs/crash-* and the script exits non-zero.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
seconds=30
build="$root/build/fuzz"
only=""
keep=""
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --target) only="$2"; shift 2 ;;
    --corpus-dir) keep="$2"; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
build="$(cd "$build" && pwd)"
logs="$build/fuzz-logs"
mkdir -p "$logs"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

status=0
for target in host_calls runtime_params; do
  [ -z "$only" ] || [ "$only" = "$target" ] || continue
  binary="$build/bin/${target}_fuzzer"
  if [ ! -x "$binary" ]; then
    echo "fuzz: $binary is missing (cmake --preset fuzz && cmake --build --preset fuzz)" >&2
    exit 2
  fi
  if [ -n "$keep" ]; then
    corpus="$keep/$target"
  else
    corpus="$work/$target"
  fi
  mkdir -p "$corpus"
  log="$logs/$target.log"
  # The library's failure trace goes to standard output; libFuzzer reports on
  # standard error.
  set +e
  # No leak is suppressed: what libx264 leaves after a failed open is
  # forgiven by x264_failed_open.cpp, and only that.
  LD_LIBRARY_PATH="$build/lib" ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" \
    "$binary" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -max_len=2048 \
    -print_final_stats=1 -artifact_prefix="$logs/" "$corpus" "$here/corpus/$target" \
    >/dev/null 2>"$log"
  rc=$?
  set -e
  runs=$(grep -oE '^Done [0-9]+ runs in [0-9]+' "$log" | tail -1 || true)
  corpusSize=$(find "$corpus" -type f | wc -l)
  extra=$(grep -E "^figures:" "$log" | tail -1 | sed "s/^figures: //" || true)
  if [ $rc -ne 0 ]; then
    echo "fuzz $target: FAILED (exit $rc), see $log"
    grep -E 'ERROR|invariant|SUMMARY|Test unit written' "$log" | head -5
    status=1
  else
    echo "fuzz $target: ${runs:-no summary} second(s), corpus $corpusSize inputs${extra:+, $extra}, crashes 0"
  fi
done
exit $status

#!/usr/bin/env bash
# Long fuzzing: each target for as long as asked (default one hour), growing a
# corpus that survives between runs in build/fuzz/long-corpus.
#
#   bash fuzz/long_run.sh [SECONDS_PER_TARGET] [BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${2:-$here/../build/fuzz}"
mkdir -p "$build/long-corpus"
exec bash "$here/run.sh" --seconds "${1:-3600}" --build "$build" --corpus-dir "$build/long-corpus"

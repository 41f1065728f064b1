#!/usr/bin/env bash
# Builds the release tree's plug-in and an optimised libobs host beside it,
# for the recordings whose frame counts depend on the encoder keeping up.
# Skipped, saying so, only where OBS is absent.
set -euo pipefail
cd "$(dirname "$0")/../../.."
if ! pkg-config --exists libobs || ! command -v obs >/dev/null; then
  echo "SKIPPED: OBS Studio or libobs-dev is not installed (tools/install-deps.sh installs them)"
  exit 0
fi
cmake --preset release >/dev/null
cmake --build --preset release --target obs-kestrel >/dev/null
mkdir -p build/release/obs-check
# shellcheck disable=SC2046
c++ -O2 -std=c++17 tests/hosts/obs/libobs_host.cpp -o build/release/obs-check/libobs_host \
  $(pkg-config --cflags --libs libobs) -ldl -lpthread
mkdir -p build/release/obs-check/counting
c++ -O2 -std=c++17 -shared -fPIC -Iinclude tests/hosts/obs/counting_kestrel.cpp \
  -o build/release/obs-check/counting/libKestrel_x64.so -ldl
echo "built build/release/obs-check/libobs_host and the counting library beside it"

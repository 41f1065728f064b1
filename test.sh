#!/usr/bin/env bash
# Builds everything and runs every test: the sanitized unit and end-to-end
# tests, the ThreadSanitizer tests, the fuzz targets for a bounded time and
# the Windows cross build.
set -euo pipefail
cd "$(dirname "$0")"

./tools/install-deps.sh
jobs=$(nproc)

echo "== test build (AddressSanitizer, UndefinedBehaviorSanitizer)"
cmake --preset test >/dev/null
cmake --build --preset test -j "$jobs"
ctest --preset test -j "$jobs"

for extra in tests/checks/*.sh; do
  [ -e "$extra" ] || continue
  echo "== $extra"
  bash "$extra"
done

echo "== ThreadSanitizer (multi-threaded tests)"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs" --no-tests=ignore

if [ -f fuzz/CMakeLists.txt ]; then
  echo "== fuzz targets (bounded run)"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  bash fuzz/run.sh --seconds "${KESTREL_FUZZ_SECONDS:-30}"
fi

echo "== Windows x64 cross build"
cmake --preset mingw >/dev/null
cmake --build --preset mingw -j "$jobs"
bash cmake/check-windows-exports.sh build/mingw

echo "== Windows build under Wine"
bash tests/windows/run.sh

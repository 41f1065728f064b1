#!/usr/bin/env bash
# Builds everything and runs every test, preset by preset: the sanitized test
# cases and shell checks, the checks of the release build, the release build
# stressed (the stress host, the CBR cases, valgrind over a few), the
# ThreadSanitizer cases, the fuzz targets for a bounded time and the Windows
# cross build. The tests themselves are registered with CTest (labels: gtest,
# check, e2e, mt, release, stress, valgrind); `ctest --preset test -N` lists them.
set -euo pipefail
cd "$(dirname "$0")"
./tools/install-deps.sh
jobs=${KESTREL_JOBS:-$(nproc)}

echo "== sanitized suite: every test case and shell check (AddressSanitizer, UndefinedBehaviorSanitizer)"
cmake --preset test >/dev/null
cmake --build --preset test -j "$jobs"
ctest --preset test -j "$jobs"

echo "== checks of the release build (installed tree, ./run.sh)"
ctest --preset release-checks

echo "== the release build stressed (the stress host, the CBR cases, valgrind over a few of them)"
cmake --preset release-tests >/dev/null
cmake --build --preset release-tests -j "$jobs"
ctest --preset release-tests -j "$jobs"

echo "== ThreadSanitizer (multi-threaded test cases)"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"

echo "== fuzz targets (bounded run)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
bash fuzz/run.sh --seconds "${KESTREL_FUZZ_SECONDS:-30}"

echo "== Windows x64 cross build"
cmake --preset mingw >/dev/null
cmake --build --preset mingw -j "$jobs"
bash cmake/check_windows_exports.sh build/mingw

echo "== Windows build under Wine"
bash tests/windows/run.sh

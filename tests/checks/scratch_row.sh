#!/usr/bin/env bash
# A new row appears everywhere with no other edit: a build of its own with
# one row more in the property table (KESTREL_SCRATCH_ROW, the row and its
# key in tests/config/scratch_row.h), in which kestrel-encode's --help offers
# its option and the library takes it, gst-inspect-1.0 shows the element's
# property, and OBS's settings pane holds it with its label and tooltip from
# the locale the build wrote.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/scratch
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTREL_SCRATCH_ROW=ON -DKESTREL_BUILD_BENCH=OFF \
  >"$work/configure.txt" || { cat "$work/configure.txt" >&2; fail "configure"; }
targets=(kestrel-encode)
grep -q "GStreamer plug-in: kestrelh264enc" "$work/configure.txt" && targets+=(gstkestrel)
grep -q "obs-kestrel: building" "$work/configure.txt" && targets+=(obs_kestrel_units_test)
cmake --build "$build" -j "${KESTREL_JOBS:-4}" --target "${targets[@]}" >"$work/build.txt" ||
  { tail -30 "$work/build.txt" >&2; fail "build"; }

"$build/bin/kestrel-encode" --help >"$work/help.txt"
grep -q -- "--scratch .*a scratch row of a test build" "$work/help.txt" || fail "--help offers no --scratch"
LD_LIBRARY_PATH="$build/lib" "$build/bin/kestrel-encode" --pattern --size 64x64 --frames 3 --scratch 7 -q \
  -o "$work/out.h264" || fail "the library did not take --scratch 7"
"$build/bin/kestrel-encode" --pattern --size 64x64 --frames 3 --scratch 12 -q -o "$work/no.h264" \
  2>"$work/refused.txt" && fail "--scratch 12 was taken"
grep -q "accepted: 0 to 9" "$work/refused.txt" || fail "--scratch 12: $(cat "$work/refused.txt")"
echo "ok: kestrel-encode --help offers --scratch, and the library takes 7 and refuses 12"

if [[ " ${targets[*]} " == *" gstkestrel "* ]]; then
  GST_PLUGIN_PATH="$build/lib" GST_REGISTRY_1_0="$work/registry.bin" gst-inspect-1.0 kestrelh264enc \
    >"$work/inspect.txt" 2>&1 || fail "gst-inspect-1.0 failed"
  grep -q "^  scratch *: A scratch row of a test build" "$work/inspect.txt" || fail "gst-inspect-1.0 shows no scratch"
  echo "ok: gst-inspect-1.0 kestrelh264enc shows scratch"
fi
if [[ " ${targets[*]} " == *" obs_kestrel_units_test "* ]]; then
  "$build/bin/obs_kestrel_units_test" --gtest_brief=1 >"$work/obs.txt" 2>&1 || { cat "$work/obs.txt" >&2; fail "OBS"; }
  grep -q "TheScratchRowIsInThePane" "$work/obs.txt" || "$build/bin/obs_kestrel_units_test" \
    --gtest_list_tests | grep -q TheScratchRowIsInThePane || fail "the OBS test of the scratch row did not run"
  echo "ok: OBS's settings pane holds scratch, its label and tooltip from the locale"
fi

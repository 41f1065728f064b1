#!/usr/bin/env bash
# The host example in README.md is the file the build compiles and the tests
# run, byte for byte.
set -euo pipefail
cd "$(dirname "$0")/../.."
shown=$(awk '/^```cpp$/ {inside = 1; next} inside && /^```/ {exit} inside' README.md)
if [ "$shown" != "$(cat tools/examples/minimal_host.cpp)" ]; then
  echo "README.md shows a different host example than tools/examples/minimal_host.cpp" >&2
  diff <(echo "$shown") tools/examples/minimal_host.cpp >&2 || true
  exit 1
fi
echo "README example matches tools/examples/minimal_host.cpp"

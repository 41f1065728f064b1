#!/usr/bin/env bash
# The main job. For now: builds the release configuration and says what it built.
set -euo pipefail
cd "$(dirname "$0")"
./tools/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
echo "built:"
find build/release/lib build/release/bin -maxdepth 1 -type f \( -name '*.so*' -o -perm -u+x \) 2>/dev/null | sort

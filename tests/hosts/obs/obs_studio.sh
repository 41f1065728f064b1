#!/usr/bin/env bash
# OBS Studio records with the release build's plug-in, installed per user
# (obs_studio_check.py says how). Skipped, saying so, only where OBS is absent.
set -euo pipefail
cd "$(dirname "$0")/../../.."
if ! command -v obs >/dev/null; then
  echo "SKIPPED: OBS Studio is not installed (tools/install-deps.sh installs obs-studio)"
  exit 0
fi
cmake --preset release >/dev/null
cmake --build --preset release --target obs-kestrel >/dev/null
/usr/bin/python3 tests/hosts/obs/obs_studio_check.py build/release

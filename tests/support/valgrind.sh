#!/usr/bin/env bash
# Runs a test program under valgrind's memcheck, which sees every write of
# libx264 too (no sanitizer instruments it): an invalid read, write or free
# fails the case. Uses of uninitialised values are left out: libx264's
# assembly makes them by design, as does googletest printing a parameter's
# padding. Skipped (77) where valgrind is missing; tools/install-deps.sh
# installs it.
#
#   bash tests/support/valgrind.sh program [arguments]
set -euo pipefail
if ! command -v valgrind >/dev/null; then
  echo "valgrind is not installed: skipped"
  exit 77
fi
exec valgrind --quiet --error-exitcode=1 --undef-value-errors=no "$@"

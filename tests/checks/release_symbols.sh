#!/usr/bin/env bash
# The shipped library exports CreateKestrel and DeleteKestrel alone and
# carries no test control: nothing of the Direct3D stand-in's controls, the
# scripted video API, the virtual clock or the allocation failure, not even as
# a local symbol.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${KESTREL_RELEASE_BUILD:-build/release}"
if [ "$build" = build/release ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target Kestrel_x64 >/dev/null
fi
library="$build/lib/libKestrel_x64.so"
[ -f "$library" ] || { echo "release_symbols: $library is missing" >&2; exit 1; }

exports=$(nm -D --defined-only "$library" | awk '{print $NF}' | sort | tr '\n' ' ')
if [ "$exports" != "CreateKestrel DeleteKestrel " ]; then
  echo "release_symbols: $library exports: $exports" >&2
  exit 1
fi

symbols=$(nm -C "$library")
# A stripped library would pass the search below without saying anything.
if ! grep -q 'CIntelKestrel::EncodeFrame' <<<"$symbols"; then
  echo "release_symbols: $library has no symbol table to check" >&2
  exit 1
fi
# The test controls' names come from the headers that declare them: every
# function a test-control header declares, qualified by its namespace, and
# every symbol of the test doubles' own namespaces. A control added to a
# header is searched for with no edit here.
control_headers=(tests/support/d3d_control.h tests/support/virtual_sleep.h tests/support/alloc_failure.h
                 tests/fake_mfx/fake_mfx.h)
controls=$(python3 - "${control_headers[@]}" <<'PY'
import re, sys
names = set()
for path in sys.argv[1:]:
    namespace = []
    depth = 0  # braces other than namespaces (records, enumerations, bodies)
    for line in open(path):
        code = line.split('//')[0]
        opened = re.match(r'\s*namespace\s+(\w+)\s*\{', code)
        if opened:
            namespace.append(opened.group(1))
            continue
        if depth == 0 and re.match(r'\s*\}\s*$', code) and namespace:
            namespace.pop()
            continue
        declared = re.match(r'\s*[A-Za-z_][\w:<>,*& ]*?[\s*&]([A-Z]\w*)\s*\(', code)
        if depth == 0 and declared and not code.lstrip().startswith(('return', '#', 'typedef')):
            names.add('::'.join(namespace + [declared.group(1)]) + r'\(')
        depth += code.count('{') - code.count('}')
names |= {'fakemfx::', 'allocfail::'}
print('|'.join(sorted(names)))
PY
)
if [ -z "$controls" ]; then
  echo "release_symbols: no test control found in ${control_headers[*]}" >&2
  exit 1
fi
if found=$(grep -E "$controls" <<<"$symbols"); then
  echo "release_symbols: test controls in $library:" >&2
  echo "$found" >&2
  exit 1
fi
echo "release_symbols: $library exports $exports and carries no test control"

#!/usr/bin/env bash
# Every C and C++ file of the tree is formatted as .clang-format says, but for
# the few listed below, which are still to be formatted: a file leaves the
# list once it is.
set -euo pipefail
cd "$(dirname "$0")/../.."
not_yet_formatted=()
format=${CLANG_FORMAT:-$(command -v clang-format-14 || command -v clang-format || true)}
if [ -z "$format" ]; then
  echo "format: clang-format is missing (Debian clang-format)" >&2
  exit 1
fi
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
else
  mapfile -t files < <(find . -path ./build -prune -o -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' \
    -o -name '*.h' -o -name '*.hpp' \) -print | sed 's|^\./||' | sort)
fi
checked=()
for f in "${files[@]}"; do
  skip=0
  for s in "${not_yet_formatted[@]}"; do [ "$f" = "$s" ] && skip=1; done
  ((skip)) || checked+=("$f")
done
if [ ${#checked[@]} -eq 0 ]; then
  echo "format: no files found" >&2
  exit 1
fi
"$format" --dry-run -Werror "${checked[@]}"
echo "format: ${#checked[@]} files as .clang-format says (${#not_yet_formatted[@]} not yet formatted)"

#!/usr/bin/env bash
# The library's folders form layers, and an include may only run down or
# across: platform/ at the bottom (the Windows stand-ins and the process-wide
# seams, trace and sleep), alloc/ and config/ above it, encoder/ on top. The
# runtime stands apart and includes only itself. Quoted includes name their
# folder from the top of the tree (docs/STYLE.md); the host header
# ("Kestrel.h") may be included anywhere.
set -euo pipefail
cd "$(dirname "$0")/../.."

declare -A allowed=(
  [platform]="platform"
  [alloc]="platform alloc"
  [config]="platform config"
  [encoder]="platform alloc config encoder"
  [runtime]="runtime"
)

status=0
checked=0
for layer in "${!allowed[@]}"; do
  while IFS= read -r -d '' file; do
    checked=$((checked + 1))
    while IFS=: read -r line target; do
      folder=${target%%/*}
      if [ "$folder" = "$target" ]; then
        [ "$target" = "Kestrel.h" ] && continue
        echo "$file:$line: \"$target\" does not name its folder from the top of the tree" >&2
        status=1
      elif [[ " ${allowed[$layer]} " != *" $folder "* ]]; then
        echo "$file:$line: $layer/ may not include \"$target\" ($layer/ may use: ${allowed[$layer]})" >&2
        status=1
      fi
    done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
             sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2/' || true)
  done < <(find "$layer" -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print0)
done
if [ "$checked" -eq 0 ]; then
  echo "layers: no files found" >&2
  exit 1
fi
[ "$status" -eq 0 ] && echo "layers: $checked files include only their own layer and those below"
exit "$status"

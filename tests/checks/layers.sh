#!/usr/bin/env bash
# Every folder of code includes only what its layer may use, and an include
# runs only down or across. The library: platform/ at the bottom (the
# Windows stand-ins and the process-wide seams, trace and sleep), alloc/ and
# config/ above it, encoder/ on top; the runtime stands apart and includes
# only itself. The hosts' side: client/ stands on the property table and
# the format limits (config/) alone; kestrel-encode (tools/) and each
# plug-in (hosts/gstreamer/, hosts/obs/) are peers over client/, which
# never include each other or anything of the library but config/. The
# benchmarks and fuzz targets reach the library through its public or core
# headers (and the fuzzers the test-support library they link). Quoted
# includes name their folder from the top of the tree (docs/STYLE.md); the
# host header ("Kestrel.h") may be included anywhere.
set -euo pipefail
cd "$(dirname "$0")/../.."

core="platform alloc config encoder runtime"
declare -A allowed=(
  [include]="include"
  [platform]="platform"
  [alloc]="platform alloc"
  [config]="platform config"
  [encoder]="platform alloc config encoder"
  [runtime]="runtime"
  [client]="client config"
  [tools]="tools client config"
  [hosts/gstreamer]="hosts/gstreamer client config"
  [hosts/obs]="hosts/obs client config"
  [bench]="bench $core"
  [fuzz]="fuzz $core tests/support"
)

# Every folder with code is one of the layers above or a test folder. build/
# and other build trees (a folder with a CMakeCache.txt, wherever -B put it)
# hold generated and downloaded code and are no layer's.
status=0
while IFS= read -r -d '' file; do
  known=false
  for layer in "${!allowed[@]}" tests; do [[ $file == ./$layer/* ]] && known=true; done
  $known || { echo "$file: in no layer (tests/checks/layers.sh names them)" >&2; status=1; }
done < <(find . \( -path ./.git -o -path ./build -o -type d -exec test -e '{}/CMakeCache.txt' \; \) -prune -o \
              -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print0)

checked=0
for layer in "${!allowed[@]}"; do
  while IFS= read -r -d '' file; do
    checked=$((checked + 1))
    while IFS=: read -r line target; do
      if [[ $target != */* ]]; then
        [ "$target" = "Kestrel.h" ] && continue
        echo "$file:$line: \"$target\" does not name its folder from the top of the tree" >&2
        status=1
        continue
      fi
      ok=false
      for folder in ${allowed[$layer]}; do [[ $target == "$folder"/* ]] && ok=true; done
      if ! $ok; then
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

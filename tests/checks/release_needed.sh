#!/usr/bin/env bash
# What the shipped modules need in order to load: the C and C++ run-times,
# and besides them only the dispatcher (the library) or libx264 (the
# runtime). Everything else they use is optional and loaded when first
# needed: libva by a hardware session's VA display, libavformat by the
# tool's container output. A machine without those still loads the library.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${KESTREL_RELEASE_BUILD:-build/release}"
if [ "$build" = build/release ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target Kestrel_x64 kestrel_runtime kestrel-encode >/dev/null
fi

runtimes='libstdc\+\+\.so\.6|libm\.so\.6|libgcc_s\.so\.1|libc\.so\.6|libdl\.so\.2|libpthread\.so\.0'
modules=(
  "lib/libKestrel_x64.so|libvpl\.so\.2"
  "lib/libvplswref64.so.1|libx264\.so\.[0-9]+"
  "bin/kestrel-encode|"
)
failed=0
for entry in "${modules[@]}"; do
  module="$build/${entry%%|*}"
  own="${entry#*|}"
  [ -f "$module" ] || { echo "release_needed: $module is missing" >&2; exit 1; }
  needed=$(readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  # A module that needs nothing at all was not read right.
  grep -q '^libc\.so\.6$' <<<"$needed" || { echo "release_needed: no NEEDED entries read from $module" >&2; exit 1; }
  if extra=$(grep -Ev "^(${runtimes}${own:+|$own})\$" <<<"$needed"); then
    echo "release_needed: $module needs $(tr '\n' ' ' <<<"$extra")" >&2
    failed=1
  fi
done
[ "$failed" = 0 ] || exit 1
echo "release_needed: the library, the runtime and the tool need nothing beyond their own dependencies"

#!/usr/bin/env bash
# tools/install-deps.sh changes nothing on the system but missing packages:
# it never diverts a file, it gives back exactly the diversions an earlier
# version of it made, and this machine carries none of them.
set -euo pipefail
cd "$(dirname "$0")/../.."
script=$PWD/tools/install-deps.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stubs=$work/bin
mkdir -p "$stubs"
log=$work/calls
parked=/usr/lib/x86_64-linux-gnu/kestrel-parked

# Stand-ins for every tool that could change the system, so that even a
# faulty script leaves it alone. dpkg-query reports every package installed;
# dpkg-divert lists $work/diversions.
for tool in apt apt-get dpkg ldconfig sudo mkdir rmdir mv cp ln rm; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$log" >"$stubs/$tool"
done
printf '#!/bin/sh\necho "install ok installed"\n' >"$stubs/dpkg-query"
cat >"$stubs/dpkg-divert" <<STUB
#!/bin/sh
if [ "\$1" = --list ]; then cat "$work/diversions"; exit 0; fi
echo "dpkg-divert \$*" >>"$log"
STUB
chmod +x "$stubs"/*

fail() {
  echo "install-deps: $*" >&2
  sed 's/^/  /' "$log" >&2 2>/dev/null || true
  exit 1
}

run() {
  : >"$log"
  PATH="$stubs:$PATH" bash "$script" >"$work/out" 2>&1 || fail "exited with $?: $(cat "$work/out")"
}

# A machine set up by the earlier version: both files of the runtime parked,
# beside a package's diversion and a local one of somebody else.
cat >"$work/diversions" <<EOF2
diversion of /usr/bin/pg_config to /usr/bin/pg_config.libpq-dev by postgresql-common
local diversion of /etc/motd to /etc/motd.mine
local diversion of /usr/lib/x86_64-linux-gnu/libmfxhw64.so.1 to $parked/libmfxhw64.so.1
local diversion of /usr/lib/x86_64-linux-gnu/libmfxhw64.so.1.35 to $parked/libmfxhw64.so.1.35
EOF2
run
expected="dpkg-divert --quiet --local --rename --remove /usr/lib/x86_64-linux-gnu/libmfxhw64.so.1
dpkg-divert --quiet --local --rename --remove /usr/lib/x86_64-linux-gnu/libmfxhw64.so.1.35"
[ "$(grep '^dpkg-divert' "$log")" = "$expected" ] || fail "did not remove exactly its own diversions"
grep -q '^ldconfig' "$log" || fail "did not refresh the loader cache after restoring"
grep -q 'restoring /usr/lib/x86_64-linux-gnu/libmfxhw64.so.1 ' "$work/out" || fail "restored without saying so"

# A clean machine: nothing to install, nothing to give back, nothing touched.
grep -v kestrel-parked "$work/diversions" >"$work/d" && mv "$work/d" "$work/diversions"
run
[ ! -s "$log" ] || fail "changed a clean machine"

# This machine itself.
if dpkg-divert --list | grep -F "$parked/"; then
  echo "install-deps: diversions of an earlier set-up are still in place" >&2
  exit 1
fi
echo "install-deps: no diversion made, earlier ones given back, none on this machine"

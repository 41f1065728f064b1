#!/usr/bin/env bash
# Runs the Windows build under Wine: Kestrel_x64.dll, served by our software
# runtime cross-built as libvpl.dll over a libx264 cross-built from Debian's
# source package, driven by a host that calls the object through the table an
# MSVC-built host uses. Its streams must match the Linux build's byte for byte
# and decode with ffprobe.
#
# Everything it makes stays in build/windows (libx264 is built once and kept)
# and in a temporary Wine prefix. Run it alone with tests/windows/run.sh; it
# builds what it needs.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
out=$root/build/windows
mingw=$root/build/mingw
linux=$root/build/test
jobs=${KESTREL_JOBS:-$(nproc)}
mkdir -p "$out"

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

step() { echo "-- $*"; }
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Debian packages of this stage, those that are missing only.
need_packages() {
  local missing=() p
  for p in wine64 xvfb xauth libgl1 libgl1-mesa-dri nasm dpkg-dev make xz-utils ffmpeg; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  step "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# x264's Debian source package, the version of the installed libx264, through
# a private copy of the system's package sources with source types: the
# system's own sources, lists and caches are left as they are.
fetch_x264_source() {
  local version=$1 apt=$out/apt f
  rm -rf "$apt" "$out/x264-src"
  mkdir -p "$apt/sources.list.d" "$apt/state/lists/partial" "$apt/cache/archives/partial" "$out/x264-src"
  {
    [ -f /etc/apt/sources.list ] && sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list
    for f in /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] && sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f"
    done
    true
  } >"$apt/sources.list"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt/sources.list.d/$(basename "$f")"
  done
  local opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/sources.list.d"
    -o "Dir::State=$apt/state" -o "Dir::Cache=$apt/cache" -o "Dir::State::status=/var/lib/dpkg/status")
  # The download runs as this user: the private folders are not _apt's.
  [ "$(id -u)" -ne 0 ] || opts+=(-o APT::Sandbox::User=root)
  step "x264 source $version (private package lists in $apt)"
  # A source without source indexes fails its part of the update; what
  # counts is whether the package comes.
  apt-get "${opts[@]}" -qq update || true
  (cd "$out/x264-src" && apt-get "${opts[@]}" -qq source "x264=$version") ||
    fail "apt-get source x264=$version"
}

# libx264 for Windows, static, in build/windows/x264; kept across runs.
build_x264() {
  local version stamp=$out/x264/built-from
  version=$(dpkg-query -W -f='${source:Version}' libx264-dev)
  if [ -f "$out/x264/lib/libx264.a" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$version" ]; then
    step "libx264 for Windows $version: kept from an earlier run"
    return
  fi
  fetch_x264_source "$version"
  local src
  src=$(find "$out/x264-src" -mindepth 1 -maxdepth 1 -type d -name 'x264-*' | head -n 1)
  [ -n "$src" ] || fail "no x264 source tree in $out/x264-src"
  step "cross-building libx264 $version"
  rm -rf "$out/x264"
  (
    cd "$src"
    ./configure --host=x86_64-w64-mingw32 --cross-prefix=x86_64-w64-mingw32- --enable-static --disable-cli \
      --bit-depth=8 --chroma-format=420 --prefix="$out/x264" >"$out/x264-configure.log"
    make -j "$jobs" >"$out/x264-make.log" 2>&1
    make install-lib-static >>"$out/x264-make.log" 2>&1
  ) || fail "libx264 cross build (logs in $out)"
  echo "$version" >"$stamp"
}

# The Windows library, the runtime as the libvpl.dll it imports, and the host.
build_windows() {
  step "Windows build with the runtime as libvpl.dll and the host ($mingw)"
  cmake --preset mingw -DKESTREL_X264_PREFIX="$out/x264" >/dev/null
  cmake --build --preset mingw -j "$jobs" --target Kestrel_x64 kestrel_runtime kestrel_host_check >"$out/mingw-build.log" ||
    { tail -n 30 "$out/mingw-build.log"; fail "Windows build"; }
  local f
  for f in Kestrel_x64.dll libvpl.dll kestrel_host_check.exe; do
    [ -f "$mingw/bin/$f" ] || fail "$mingw/bin/$f was not built"
  done
  # Every entry point the library takes from libvpl.dll must be there.
  local wanted offered
  wanted=$(x86_64-w64-mingw32-objdump -p "$mingw/bin/Kestrel_x64.dll" |
    awk '/DLL Name:/{dll=$3} dll=="libvpl.dll" && $NF ~ /^MFX/{print $NF}' | sort -u)
  offered=$(x86_64-w64-mingw32-objdump -p "$mingw/bin/libvpl.dll" |
    awk '/\[Ordinal\/Name Pointer\] Table/{t=1;next} t&&/^[ \t]*\[/{print $NF} t&&/^$/{t=0}' | sort -u)
  [ -n "$wanted" ] || fail "Kestrel_x64.dll imports nothing from libvpl.dll"
  local absent
  absent=$(comm -23 <(echo "$wanted") <(echo "$offered"))
  [ -z "$absent" ] || fail "libvpl.dll lacks: $absent"
}

# The same host on Linux, for the bytes to compare with.
build_linux() {
  step "Linux build of the host ($linux)"
  [ -f "$linux/CMakeCache.txt" ] || cmake --preset test >/dev/null
  cmake --build "$linux" -j "$jobs" --target kestrel_host_check kestrel_runtime >"$out/linux-build.log" ||
    { tail -n 30 "$out/linux-build.log"; fail "Linux build of the host"; }
  [ -x "$linux/bin/kestrel_host_check" ] || fail "$linux/bin/kestrel_host_check was not built"
}

run_linux() {
  step "host on Linux"
  rm -rf "$out/linux" && mkdir -p "$out/linux"
  (cd "$out/linux" && LD_LIBRARY_PATH="$linux/lib" "$linux/bin/kestrel_host_check" >"$out/linux.log" 2>&1) ||
    { grep -a -E "FAIL|host:|ERROR" "$out/linux.log" | head -n 40; fail "host on Linux (log: $out/linux.log)"; }
  grep -a "host:" "$out/linux.log"
}

# Under Wine, headless, in a prefix (and a home) of its own that goes away
# afterwards. Direct3D needs a display, so everything runs inside one
# xvfb-run.
run_wine() {
  step "host under Wine"
  [ -x /usr/lib/wine/wine64 ] || fail "no /usr/lib/wine/wine64"
  wine_tmp=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-wine.XXXXXX")
  trap 'TMPDIR="$wine_tmp" WINEPREFIX="$wine_tmp/prefix" /usr/lib/wine/wineserver -k 2>/dev/null || true
        rm -rf "$wine_tmp"' EXIT
  mkdir -p "$wine_tmp/home"
  rm -rf "$out/wine" && mkdir -p "$out/wine"
  local status=0
  (
    cd "$out/wine"
    export HOME="$wine_tmp/home" XDG_CONFIG_HOME="$wine_tmp/home/.config" XDG_DATA_HOME="$wine_tmp/home/.local"
    export XDG_CACHE_HOME="$wine_tmp/home/.cache" WINEPREFIX="$wine_tmp/prefix" WINEDEBUG=-all
    # The server's socket folder goes there too.
    export TMPDIR="$wine_tmp"
    export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe,winedbg.exe=d"
    # A server left from a run without a display would serve no Direct3D.
    /usr/lib/wine/wineserver -k 2>/dev/null || true
    timeout -k 10 600 xvfb-run -a /usr/lib/wine/wine64 "$mingw/bin/kestrel_host_check.exe"
  ) >"$out/wine.log" 2>&1 || status=$?
  if [ "$status" -ne 0 ] || ! grep -a -q "host: .* 0 failed" "$out/wine.log"; then
    grep -a -E "FAIL|host:|err:" "$out/wine.log" | head -n 40
    fail "host under Wine, status $status (log: $out/wine.log)"
  fi
  grep -a "host:" "$out/wine.log"
}

# Both builds wrote the same files, byte for byte, and every stream decodes
# to the frames it was given.
compare() {
  step "streams of Windows and Linux"
  local a b name frames width height got errors
  a=$(cd "$out/wine" && find . -type f | sort)
  b=$(cd "$out/linux" && find . -type f | sort)
  [ "$a" = "$b" ] || fail "the builds wrote different files: ${a//$'\n'/ } / ${b//$'\n'/ }"
  for name in $a; do
    cmp "$out/wine/$name" "$out/linux/$name" || fail "$name differs between Windows and Linux"
  done
  [ -s "$out/wine/streams.txt" ] || fail "no streams listed"
  while read -r name frames width height; do
    # One line per decoded picture, its size; the last has the final format's.
    errors=$(ffprobe -v error -select_streams v:0 -show_entries frame=width,height -of csv=p=0 \
      "$out/wine/$name.h264" 2>&1 >"$out/ffprobe.out") || fail "ffprobe $name.h264"
    [ -z "$errors" ] || fail "$name.h264 decodes with errors: $errors"
    got=$(grep -c . "$out/ffprobe.out" || true)
    [ "$got" = "$frames" ] || fail "$name.h264: $got pictures decoded, $frames encoded"
    [ "$(tail -n 1 "$out/ffprobe.out")" = "$width,$height" ] ||
      fail "$name.h264 ends in $(tail -n 1 "$out/ffprobe.out") pictures, not $width,$height"
    echo "$name.h264: $frames pictures of ${width}x$height, identical, decodes"
  done <"$out/wine/streams.txt"
}

need_packages
build_x264
build_windows
build_linux
run_linux
run_wine
compare
echo "Windows build under Wine: passed"

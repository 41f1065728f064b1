#!/usr/bin/env bash
# The main job.
#   ./run.sh            installs what is missing, builds the release
#                       configuration and encodes ten seconds of the built-in
#                       pattern at 1280x720 to out/demo.h264
#   ./run.sh ARGS...    runs kestrel-encode ARGS... (see ./run.sh --help)
# Build messages go to standard error, so `./run.sh -i - -o - ...` can sit in
# a pipe.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

(
  cd "$here"
  ./tools/install-deps.sh
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)" --target kestrel-encode
) >&2

# The video API dispatcher looks for the software runtime, libvplswref64.so.1,
# on the library path; the build keeps it beside libKestrel_x64.so.
export LD_LIBRARY_PATH="$here/build/release/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
tool="$here/build/release/bin/kestrel-encode"

if (($#)); then
  exec "$tool" "$@"
fi

mkdir -p "$here/out"
demo="$here/out/demo.h264"
echo "== encoding ten seconds of the test pattern at 1280x720, default properties" >&2
"$tool" --pattern -y -o "$demo" --size 1280x720 --fps 30 --frames 300 --stats-json "$here/out/demo.json"
if command -v ffprobe >/dev/null; then
  echo "== ffprobe $demo"
  ffprobe -v error -count_frames -show_entries \
    stream=codec_name,profile,level,width,height,pix_fmt,r_frame_rate,nb_read_frames \
    -of default=noprint_wrappers=1 "$demo"
fi

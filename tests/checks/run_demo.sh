#!/usr/bin/env bash
# ./run.sh with no arguments, as a person on a fresh checkout runs it: it
# must leave a decodable ten-second 1280x720 H.264 file in out/demo.h264.
set -euo pipefail
cd "$(dirname "$0")/../.."
rm -f out/demo.h264
./run.sh
facts=$(ffprobe -v error -count_frames -select_streams v:0 \
  -show_entries stream=codec_name,width,height,nb_read_frames -of csv=p=0 out/demo.h264)
if [ "$facts" != "h264,1280,720,300" ]; then
  echo "out/demo.h264: expected h264,1280,720,300 frames; ffprobe says '$facts'" >&2
  exit 1
fi
errors=$(ffmpeg -v error -i out/demo.h264 -f null - 2>&1)
if [ -n "$errors" ]; then
  echo "out/demo.h264 does not decode cleanly: $errors" >&2
  exit 1
fi
echo "out/demo.h264: $facts"

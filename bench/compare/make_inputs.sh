#!/usr/bin/env bash
# make_inputs.sh CACHE_DIR FRAMES SOURCE WxH...
# Renders ffmpeg's test sources once as raw YUY2 and NV12 and keeps them in
# CACHE_DIR; an existing file of the right length is reused. The NV12 file is
# made from the YUY2 file so that both carry exactly the same luma.
set -euo pipefail
cache=$1 frames=$2 source=$3
shift 3
mkdir -p "$cache"
for size in "$@"; do
  w=${size%x*} h=${size#*x}
  base="$cache/${source}_${size}_${frames}"
  case $source in
    testsrc2) graph="testsrc2=size=${size}:rate=30" ;;
    mandelbrot) graph="mandelbrot=size=${size}:rate=30" ;;
    *) echo "make_inputs: unknown source $source" >&2; exit 2 ;;
  esac
  if [ "$(stat -c %s "$base.yuy2" 2>/dev/null || echo 0)" != $((w * h * 2 * frames)) ]; then
    echo "rendering $source $size ($frames frames)" >&2
    ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "$graph" -frames:v "$frames" \
      -pix_fmt yuyv422 -f rawvideo "$base.yuy2.tmp"
    mv "$base.yuy2.tmp" "$base.yuy2"
    rm -f "$base.nv12"
  fi
  if [ "$(stat -c %s "$base.nv12" 2>/dev/null || echo 0)" != $((w * h * 3 / 2 * frames)) ]; then
    ffmpeg -nostdin -hide_banner -loglevel error -y -f rawvideo -pix_fmt yuyv422 -s "$size" -r 30 \
      -i "$base.yuy2" -pix_fmt nv12 -f rawvideo "$base.nv12.tmp"
    mv "$base.nv12.tmp" "$base.nv12"
  fi
done

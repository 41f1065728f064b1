#!/usr/bin/env bash
# kestrelh264enc as people use it: gst-launch-1.0 pipelines into mp4mux and
# matroskamux, checked with ffprobe (frames, duration, rate, field order, key
# frames, decode stamps) and decoded and compared with the source by PSNR;
# a raw stream into filesink; the input's colour and a profile list
# downstream gives, as ffprobe reads the file;
# frames dropped before the element and a variable rate into mp4mux, each
# frame at its own stamp; a live pipeline; a Start that fails;
# gst-inspect-1.0 with no warning.
#   pipelines.sh BUILD_LIB_DIR
set -euo pipefail
lib=${1:?usage: pipelines.sh BUILD_LIB_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export GST_PLUGIN_PATH=$lib
export GST_REGISTRY_1_0=$work/registry.bin
# No library path: the element finds the library beside itself, and the
# library's RPATH the runtime beside it, as in a user's shell.
unset LD_LIBRARY_PATH
# A sanitized build: the GStreamer programs are not, so their sanitizer
# runtime comes first. Their own allocations at exit are not ours to check
# (the GstHarness cases check the element for leaks). The sanitizer's dlopen
# is the caller the system's loader sees when the dispatcher opens the
# runtime by name, so the library's RPATH is not read: the runtime's folder
# goes on the path, as for every other test of that build. (ldd's whole
# answer first: with pipefail, grep -q closing the pipe early would fail the
# test now and then with SIGPIPE.)
needed=$(ldd "$lib/libgstkestrel.so")
if grep -q libasan <<<"$needed"; then
  export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
  export ASAN_OPTIONS=detect_leaks=0
  export LD_LIBRARY_PATH=$lib
fi
fail() { echo "FAIL: $*" >&2; exit 1; }
probe() { env -u LD_PRELOAD ffprobe -v error "$@"; }
# Fields of ffprobe's compact lines (key=value|key=value) by name, one line
# each: `columns pts_time dts_time`.
columns() { awk -F'|' -v names="$*" '{
  delete v; for (i = 1; i <= NF; i++) { n = index($i, "="); v[substr($i, 1, n - 1)] = substr($i, n + 1) }
  count = split(names, name, " "); line = v[name[1]]
  for (i = 2; i <= count; i++) line = line " " v[name[i]]
  print line }'; }

# gst-inspect: the element with its properties, and nothing on standard error.
gst-inspect-1.0 kestrelh264enc >"$work/inspect.txt" 2>"$work/inspect.err" || fail "gst-inspect-1.0 failed"
[ -s "$work/inspect.err" ] && { cat "$work/inspect.err" >&2; fail "gst-inspect-1.0 warned"; }
for property in bitrate max-bitrate key-int-max bframes ref speed-preset rate-control tune pass quantizer library; do
  grep -q "^  $property *:" "$work/inspect.txt" || fail "gst-inspect-1.0 shows no $property"
done
grep -q "^  License  *GPL$" "$work/inspect.txt" || fail "gst-inspect-1.0 gives the licence as $(grep License "$work/inspect.txt")"
echo "ok: gst-inspect-1.0 kestrelh264enc"

# name  mux  format  width height frames  encoder settings  raw caps extra  field order ffprobe reads
cases=(
  "mp4-yuy2-2b       mp4mux      YUY2 320 240 60  bframes=2               -                                                   progressive"
  "mkv-nv12-3b-tff   matroskamux NV12 320 240 60  bframes=3               ,interlace-mode=interleaved,field-order=top-field-first tt"
  "mp4-yuy2-2b-bff   mp4mux      YUY2 320 240 60  bframes=2               ,interlace-mode=interleaved,field-order=bottom-field-first bb"
  "mp4-nv12-0b       mp4mux      NV12 352 288 45  bframes=0               -                                                   progressive"
  "mkv-yuy2-speed    matroskamux YUY2 320 240 45  speed-preset=speed      -                                                   progressive"
)
for line in "${cases[@]}"; do
  read -r name mux format width height frames settings extra order <<<"$line"
  [ "$extra" = - ] && extra=
  ext=${mux%mux}
  [ "$ext" = matroska ] && ext=mkv
  out=$work/$name.$ext
  src="videotestsrc num-buffers=$frames horizontal-speed=3 ! video/x-raw,format=$format,width=$width,height=$height,framerate=30/1$extra"
  gst-launch-1.0 -q $src ! kestrelh264enc bitrate=1500 $settings ! $mux ! filesink location="$out" ||
    fail "$name: the pipeline failed"
  gst-launch-1.0 -q $src ! filesink location="$work/$name.raw" || fail "$name: the source could not be saved"
  read -r count rate field < <(probe -count_frames -select_streams v:0 \
    -show_entries stream=nb_read_frames,r_frame_rate,field_order -of csv=p=0 "$out" | tr ',' ' ' |
    awk '{print $1, $2, $3}')
  # ffprobe's order of the columns is its own: pick them by shape.
  for v in $count $rate $field; do
    case $v in */*) rate=$v ;; [0-9]*) count=$v ;; *) field=$v ;; esac
  done
  duration=$(probe -show_entries format=duration -of csv=p=0 "$out")
  [ "$count" = "$frames" ] || fail "$name: $count frames, not $frames"
  [ "$rate" = 30/1 ] || fail "$name: rate $rate"
  awk -v d="$duration" -v want="$frames" 'BEGIN { exit !(d * 30 > want - 0.5 && d * 30 < want + 0.5) }' ||
    fail "$name: duration $duration s for $frames frames at 30 fps"
  [ "$field" = "$order" ] || fail "$name: field order $field, not $order"
  # MP4 stores the decode stamps; Matroska does not, and ffprobe leaves the
  # first ones unknown and infers the rest.
  probe -select_streams v:0 -show_entries packet=dts -of csv=p=0 "$out" |
    awk '$1 == "N/A" { next } seen && $1 <= last { bad = 1 } { last = $1; seen = 1 } END { exit bad || !seen }' ||
    fail "$name: decode stamps not increasing"
  # The container's key flags on the frames the stream codes as key frames
  # and on no other, counted in decode order: GStreamer's demuxers hand the
  # flags on as stored, ffprobe's parser judges the stream itself. A GOP of
  # 30 gives at least one a second.
  demux=$([ "$ext" = mkv ] && echo matroskademux || echo qtdemux)
  flagged=$(gst-launch-1.0 -v filesrc location="$out" ! $demux ! identity name=read silent=false ! fakesink 2>&1 |
    sed -n 's/.*read: last-message = chain.* flags: \([^,]*\),.*/\1/p' | awk '!/delta-unit/ { print NR - 1 }' | xargs)
  keys=$(probe -select_streams v:0 -show_entries packet=flags -of csv=p=0 "$out" | awk '/K/ { print NR - 1 }' | xargs)
  [ "$flagged" = "$keys" ] || fail "$name: key flags on frames [$flagged], key frames [$keys] (decode order)"
  [ "$(wc -w <<<"$keys")" -ge $(((frames + 29) / 30)) ] || fail "$name: key frames only at [$keys]"
  # Frame by frame in the decoder's order: passthrough keeps ffmpeg from
  # dropping or repeating frames by the container's stamps.
  pix=$([ "$format" = NV12 ] && echo nv12 || echo yuyv422)
  env -u LD_PRELOAD ffmpeg -v error -i "$out" -fps_mode passthrough -f rawvideo -pix_fmt yuv420p "$work/$name.dec"
  read -r psnr_y psnr_u psnr_v < <(env -u LD_PRELOAD ffmpeg -nostats -f rawvideo -pix_fmt yuv420p \
    -s "${width}x$height" -i "$work/$name.dec" -f rawvideo -pix_fmt "$pix" -s "${width}x$height" -i "$work/$name.raw" \
    -lavfi "[1:v]format=yuv420p[b];[0:v][b]psnr" -f null - 2>&1 |
    sed -n 's/.*PSNR y:\([0-9.inf]*\) u:\([0-9.inf]*\) v:\([0-9.inf]*\).*/\1 \2 \3/p')
  for p in "$psnr_y" "$psnr_u" "$psnr_v"; do
    awk -v p="$p" 'BEGIN { exit !(p == "inf" || p + 0 >= 32) }' ||
      fail "$name: PSNR y $psnr_y u $psnr_u v $psnr_v dB against the source"
  done
  psnr="y $psnr_y u $psnr_u v $psnr_v"
  echo "ok: $name: $count frames, $duration s at $rate, $field, key frames [$keys] in decode order, PSNR $psnr dB"
done

# A fifth of the frames dropped before the element, at random, as a capture
# source drops them, at a fixed rate and with the rate left variable: in the
# MP4 every frame keeps its own stamp (counted from the first, as the muxer
# starts the track there) and decodes no later than it is shown.
for rate in 30/1 0/1; do
  name=drops-${rate%/1}fps
  out=$work/$name.mp4
  gst-launch-1.0 -v videotestsrc num-buffers=90 horizontal-speed=3 ! \
    video/x-raw,format=NV12,width=320,height=240,framerate=30/1 ! identity drop-probability=0.2 ! \
    capssetter caps=video/x-raw,framerate=$rate ! identity name=given silent=false ! kestrelh264enc ! mp4mux ! \
    filesink location="$out" >"$work/$name.txt" 2>&1 || { tail "$work/$name.txt" >&2; fail "$name: the pipeline failed"; }
  # identity's record of each buffer: "... pts: 0:00:01.033333333, ..."
  sed -n 's/.*given: last-message = chain.* pts: \([0-9:.]*\),.*/\1/p' "$work/$name.txt" |
    awk -F: '{ printf "%.6f\n", $1 * 3600 + $2 * 60 + $3 }' >"$work/$name.given"
  probe -select_streams v:0 -show_entries packet=pts_time,dts_time -of compact=p=0 "$out" |
    columns pts_time dts_time >"$work/$name.packets"
  given=$(wc -l <"$work/$name.given")
  [ "$given" -gt 45 ] && [ "$given" -lt 90 ] || fail "$name: $given frames passed the drops"
  awk -v name="$name" '$2 > $1 + 0.0005 { print "FAIL: " name ": decoded at " $2 " s, shown at " $1 " s"; bad = 1 }
    NR > 1 && $2 <= last { print "FAIL: " name ": decode stamp " $2 " after " last; bad = 1 }
    { last = $2 } END { exit bad }' "$work/$name.packets" >&2 || exit 1
  # Both lists from their first frame, to the millisecond (a variable rate is
  # stored in 1/10000 s).
  from_first() { sort -g | awk 'NR == 1 { first = $1 } { printf "%.3f\n", $1 - first }'; }
  diff <(from_first <"$work/$name.given") <(cut -d' ' -f1 "$work/$name.packets" | from_first) >"$work/$name.diff" ||
    { head -20 "$work/$name.diff" >&2; fail "$name: the frames are not at their input stamps"; }
  echo "ok: $name: $given frames of 90, each at its input stamp, DTS <= PTS"
done

# A raw stream into a sink that takes anything (a file, a socket, an
# application) is byte-stream, which a player reads: every frame decodes.
gst-launch-1.0 -q videotestsrc num-buffers=60 horizontal-speed=3 ! \
  video/x-raw,format=NV12,width=320,height=240,framerate=30/1 ! kestrelh264enc ! filesink location="$work/raw.h264" ||
  fail "raw: the pipeline failed"
raw=$(probe -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "$work/raw.h264")
[ "$raw" = 60 ] || fail "raw: ffprobe reads $raw frames of 60 from the .h264 that filesink wrote"
echo "ok: raw .h264 from filesink: $raw frames"

# The input's colour description in the stream, as a player reads it:
# full-range input reads back as full range, BT.709 as BT.709.
# colorimetry  range primaries transfer space, as ffprobe names them
colours=(
  "1:4:0:0 pc unknown unknown smpte170m"
  "bt709   tv bt709   bt709   bt709"
)
for line in "${colours[@]}"; do
  read -r colorimetry range primaries transfer space <<<"$line"
  gst-launch-1.0 -q videotestsrc num-buffers=10 ! \
    video/x-raw,format=NV12,width=320,height=240,framerate=30/1,colorimetry=$colorimetry ! kestrelh264enc ! \
    mp4mux ! filesink location="$work/colour.mp4" || fail "colour $colorimetry: the pipeline failed"
  read_back=$(probe -select_streams v:0 -show_entries stream=color_range,color_primaries,color_transfer,color_space \
    -of default=nw=1 "$work/colour.mp4" | sort | tr '\n' ' ')
  want="color_primaries=$primaries color_range=$range color_space=$space color_transfer=$transfer "
  [ "$read_back" = "$want" ] || fail "colour $colorimetry: ffprobe reads $read_back, not $want"
  echo "ok: colorimetry $colorimetry reads back as $read_back"
done

# A profile list downstream gives: the first the input allows, in the file.
gst-launch-1.0 -q videotestsrc num-buffers=10 ! video/x-raw,format=NV12,width=320,height=240,framerate=30/1 ! \
  kestrelh264enc ! "video/x-h264,profile=(string){main,baseline}" ! mp4mux ! filesink location="$work/main.mp4" ||
  fail "profile list: the pipeline failed"
profile=$(probe -select_streams v:0 -show_entries stream=profile -of csv=p=0 "$work/main.mp4")
[ "$profile" = Main ] || fail "profile list {main,baseline}: the stream is $profile"
echo "ok: profile={main,baseline} downstream codes $profile"

# What the README promises: 120 frames of 1280x720 YUY2 read as 4.0 s at 30 fps.
gst-launch-1.0 -q videotestsrc num-buffers=120 ! video/x-raw,format=YUY2,width=1280,height=720,framerate=30/1 ! \
  kestrelh264enc ! mp4mux ! filesink location="$work/readme.mp4" || fail "the README's pipeline failed"
readme=$(probe -count_frames -show_entries stream=nb_read_frames,duration,r_frame_rate -of default=nw=1 "$work/readme.mp4" | sort | tr '\n' ' ')
[ "$readme" = "duration=4.000000 nb_read_frames=120 r_frame_rate=30/1 " ] || fail "the README's pipeline wrote $readme"
echo "ok: README pipeline: $readme"

# Live: two seconds of frames at their pace through the element into a
# synchronised sink, which renders each frame at its stamp plus the latency
# the element reports (the harness checks that latency against the frames
# the encoder holds, by count). Every frame reaches the sink, their stamps a
# frame apart, and the source's pace makes the run last at least the two
# seconds. How late a frame is depends on the machine's load, so the sink
# renders late frames rather than dropping them, and the run has no upper
# bound in time.
start=$(date +%s.%N)
gst-launch-1.0 -v videotestsrc is-live=true num-buffers=60 ! \
  video/x-raw,format=NV12,width=320,height=240,framerate=30/1 ! kestrelh264enc ! \
  fakesink name=live sync=true max-lateness=-1 silent=false >"$work/live.txt" 2>&1 ||
  { tail "$work/live.txt" >&2; fail "the live pipeline failed"; }
elapsed=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
sed -n 's/.*live: last-message = chain.* pts: \([0-9:.]*\),.*/\1/p' "$work/live.txt" |
  awk -F: '{ printf "%.6f\n", $1 * 3600 + $2 * 60 + $3 }' >"$work/live.pts"
rendered=$(wc -l <"$work/live.pts")
[ "$rendered" = 60 ] || fail "live: $rendered of 60 frames reached the sink"
sort -g "$work/live.pts" | awk 'NR > 1 && ($1 - last < 0.0333 || $1 - last > 0.0334) { bad = 1 }
  { last = $1 } END { exit bad }' || fail "live: the frames' stamps are not a frame apart: $(sort -g "$work/live.pts" | xargs)"
awk -v t="$elapsed" 'BEGIN { exit !(t >= 1.9) }' || fail "live: 60 frames at 30 fps took only $elapsed s"
echo "ok: live pipeline: 60 frames a frame apart in $elapsed s"

# A Start that fails: a library with no runtime beside it and none on the
# library path. The pipeline stops with the status in words, no crash, no hang.
mkdir "$work/alone"
cp "$lib/libKestrel_x64.so" "$work/alone/"
if timeout 60 env -u LD_LIBRARY_PATH gst-launch-1.0 videotestsrc num-buffers=5 ! video/x-raw,format=NV12,width=320,height=240 ! \
  kestrelh264enc library="$work/alone/libKestrel_x64.so" ! fakesink >"$work/start.txt" 2>&1; then
  fail "a library without its runtime encoded"
fi
grep -q "Kestrel could not start the encoder: -3 (video API: unsupported)" "$work/start.txt" ||
  { cat "$work/start.txt" >&2; fail "a failed Start was not told in words"; }
echo "ok: a failed Start stops the pipeline with: $(grep -o 'Kestrel could not start[^.]*' "$work/start.txt" | head -1)"

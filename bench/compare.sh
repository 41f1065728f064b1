#!/usr/bin/env bash
# bench/compare.sh [--quick|--full] [--build-dir DIR] [--frames N] [--reps N]
#                  [--only TEXT] [--results DIR] [--no-headline] [--no-scaling]
#                  [--no-compare] [--no-psnr]
#                  [--cores LIST [--cpus LIST] [--contenders LIST]]
#
# First the headline: Kestrel against ffmpeg -c:v libx264 and the x264 command
# line as users run them, at their default threading (and -tune zerolatency),
# with throughput, delay, memory, bit rate and PSNR; with --full also PSNR at
# the same bit rate as ffmpeg (psnr_at_rate.py). Then, as a component
# check, every contender on the same raw frames with Kestrel's own settings,
# and the scaling, memory and latency of the library. Builds the bench
# configuration, renders the inputs once into bench/cache/, and writes the
# tables to bench/cache/results/ (headline.md, psnr_at_rate.md, compare.md,
# scaling.md and the raw JSON). --quick (default) takes a few minutes; --full is the published run.
# --cores 2,4,8,all sweeps machine sizes instead: the headline's cases (all
# twelve unless --quick) against ffmpeg at its default threading and with
# -tune zerolatency, each size pinned by taskset to the last N CPUs of --cpus
# (default: every CPU this shell may use), with the goals per size, into
# sweep.md and sweep.json (12 to 20 minutes per size on a busy machine).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=quick build="$root/build/bench" results="$root/bench/cache/results" frames="" reps="" only="" scaling=1 compare=1
headline=1 psnr=1 cores="" cpus="" contenders="" quick_given=0
while (($#)); do
  case $1 in
    --quick) mode=quick quick_given=1 ;;
    --full) mode=full ;;
    --build-dir) build=$(realpath -m "$2"); shift ;;
    --results) results=$(realpath -m "$2"); shift ;;
    --frames) frames=$2; shift ;;
    --reps) reps=$2; shift ;;
    --only) only=$2; shift ;;
    --no-headline) headline=0 ;;
    --no-scaling) scaling=0 ;;
    --no-compare) compare=0 ;;
    --no-psnr) psnr=0 ;;
    --cores) cores=$2; shift ;;
    --cpus) cpus=$2; shift ;;
    --contenders) contenders=$2; shift ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "compare.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

for tool in cmake ffmpeg ffprobe x264 taskset stdbuf python3; do
  command -v "$tool" >/dev/null || { echo "compare.sh: $tool is missing (tools/install-deps.sh installs it)" >&2; exit 1; }
done

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset bench -B "$build" >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target Kestrel_x64 kestrel_runtime kestrel-encode x264_direct kestrel_scaling >/dev/null

cache="$root/bench/cache"
mkdir -p "$results"
stored=300
for source in testsrc2 mandelbrot; do
  "$root/bench/compare/make_inputs.sh" "$cache" "$stored" "$source" 1280x720 1920x1080
done

{
  echo "Machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) logical CPUs" \
    "($(lscpu | sed -n 's/^Core(s) per socket: *//p') cores per socket," \
    "$(lscpu | sed -n 's/^Thread(s) per core: *//p') thread(s) per core), $(free -g | awk '/^Mem:/{print $2}') GiB;" \
    "$(uname -sr); x264 $(x264 --version 2>/dev/null | head -1 | awk '{print $2}'); $(ffmpeg -version | head -1 | awk '{print $1, $3}')"
  echo "Kestrel $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '(no git)'); load average at start:" \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
} >"$results/machine.txt"

if [ -n "$cores" ]; then
  args=(--build "$build" --cache "$cache" --out "$results/sweep_out" --stored-frames "$stored" --cores "$cores"
        --json "$results/sweep.json" --markdown "$results/sweep.md")
  ((quick_given)) && args+=(--quick)
  [ -n "$cpus" ] && args+=(--cpus "$cpus")
  [ -n "$contenders" ] && args+=(--contenders "$contenders")
  [ -n "$frames" ] && args+=(--frames "$frames")
  [ -n "$reps" ] && args+=(--reps "$reps")
  [ -n "$only" ] && args+=(--only "$only")
  python3 "$root/bench/compare/headline.py" "${args[@]}"
  cat "$results/machine.txt"
  echo
  cat "$results/sweep.md"
  exit 0
fi
if ((headline)); then
  args=(--build "$build" --cache "$cache" --out "$results/headline_out" --stored-frames "$stored"
        --json "$results/headline.json" --markdown "$results/headline.md")
  [ "$mode" = quick ] && args+=(--quick)
  [ -n "$frames" ] && args+=(--frames "$frames")
  [ -n "$reps" ] && args+=(--reps "$reps")
  [ -n "$only" ] && args+=(--only "$only")
  python3 "$root/bench/compare/headline.py" "${args[@]}"
fi
if ((psnr)) && [ "$mode" = full ]; then
  args=(--build "$build" --cache "$cache" --out "$results/psnr_out" --stored-frames "$stored"
        --json "$results/psnr_at_rate.json" --markdown "$results/psnr_at_rate.md")
  [ -n "$frames" ] && args+=(--frames "$frames")
  [ -n "$only" ] && args+=(--only "$only")
  python3 "$root/bench/compare/psnr_at_rate.py" "${args[@]}"
fi
if ((compare)); then
  args=(--build "$build" --cache "$cache" --out "$results/out" --mode "$mode" --stored-frames "$stored"
        --json "$results/compare.json" --markdown "$results/compare.md")
  [ -n "$frames" ] && args+=(--frames "$frames")
  [ -n "$reps" ] && args+=(--reps "$reps")
  [ -n "$only" ] && args+=(--only "$only")
  python3 "$root/bench/compare/compare.py" "${args[@]}"
fi
if ((scaling)); then
  args=(--build "$build" --cache "$cache" --mode "$mode" --stored-frames "$stored"
        --json "$results/scaling.json" --markdown "$results/scaling.md")
  python3 "$root/bench/compare/scaling.py" "${args[@]}"
fi
cat "$results/machine.txt"
for f in headline.md compare.md scaling.md; do
  [ -f "$results/$f" ] && { echo; cat "$results/$f"; }
done

#!/usr/bin/env python3
"""How libx264's threading trades speed for delay and memory.

Runs x264_direct on the same input with the runtime's settings for a speed
setting with slice and frame threads of a few counts, interleaved; prints
fps, the pictures that libx264 holds (its delay; through the library add the
four tasks in flight and the frame itself), resident memory and PSNR-Y.
--layouts speed (default) is the fastest setting (ultrafast, zerolatency);
--layouts frame the frame-thread layouts of balanced and quality, with and
without look-ahead threads.

  threads_sweep.py --build build/bench --input bench/cache/testsrc2_1920x1080_300.yuy2 \
                   --size 1920x1080 --format yuy2 [--reps 3] [--bframes 2]
  threads_sweep.py ... --layouts frame --preset veryfast --lookahead 10
"""

import argparse
import os
import random
import re
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402  (run_measured())


def psnr_y(ffmpeg, output, ref, size, fmt):
    decode = subprocess.Popen([ffmpeg, "-nostdin", "-v", "error", "-i", output, "-f", "rawvideo", "-pix_fmt",
                               "yuv420p", "-"], stdout=subprocess.PIPE)
    pix = "yuyv422" if fmt == "yuy2" else "nv12"
    res = subprocess.run([ffmpeg, "-nostdin", "-hide_banner", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", size,
                          "-i", "-", "-f", "rawvideo", "-pix_fmt", pix, "-s", size, "-i", ref, "-lavfi",
                          "[1:v]format=yuv420p[b];[0:v][b]psnr=shortest=1", "-f", "null", "-"],
                         stdin=decode.stdout, capture_output=True, text=True)
    decode.stdout.close()
    decode.wait()
    m = re.search(r"PSNR y:([\d.]+)", res.stderr)
    return float(m.group(1)) if m else 0.0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--input", required=True)
    ap.add_argument("--size", required=True)
    ap.add_argument("--format", default="yuy2")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--bframes", type=int, default=2)
    ap.add_argument("--bitrate", type=int, default=8000)
    ap.add_argument("--frames", type=int, default=300)
    ap.add_argument("--ffmpeg", default="ffmpeg")
    ap.add_argument("--preset", default="ultrafast", help="ultrafast (--speed speed), veryfast (balanced), medium")
    ap.add_argument("--lookahead", type=int, default=0, help="rc-lookahead as the runtime caps it (10 below speed)")
    ap.add_argument("--layouts", choices=["speed", "frame"], default="speed")
    args = ap.parse_args()

    maxrate = args.bitrate * 3 // 2
    base = ["keyint=30", f"bframes={args.bframes}", "ref=3", f"rc-lookahead={args.lookahead}", "sync-lookahead=0",
            f"bitrate={args.bitrate}", f"vbv-maxrate={maxrate}", f"vbv-bufsize={maxrate}",
            "vbv-init=0.9"] + (["b-pyramid=none"] if args.bframes < 2 else []) + (["mbtree=0"] if args.lookahead == 0 else [])
    variants = {
        "zerolatency, sliced threads auto": ("zerolatency", []),
        "zerolatency, 8 sliced threads": ("zerolatency", ["threads=8"]),
        "zerolatency, 6 sliced threads": ("zerolatency", ["threads=6"]),
        "zerolatency, 4 sliced threads": ("zerolatency", ["threads=4"]),
        "zerolatency, 2 sliced threads": ("zerolatency", ["threads=2"]),
        "frame threads auto": (None, []),
        "frame threads 8": (None, ["threads=8"]),
        "frame threads 4": (None, ["threads=4"]),
        "frame threads 2": (None, ["threads=2"]),
        "1 thread": (None, ["threads=1"]),
    }
    if args.layouts == "frame":
        variants = {
            "4 slice threads (before)": (None, ["threads=4", "sliced-threads=1"]),
            "2 frame threads, 2 look-ahead threads": (None, ["threads=2", "lookahead-threads=2"]),
            "4 frame threads, 1 look-ahead thread": (None, ["threads=4", "lookahead-threads=1"]),
            "4 frame threads, 4 look-ahead threads": (None, ["threads=4", "lookahead-threads=4"]),
            "8 frame threads, 4 look-ahead threads": (None, ["threads=8", "lookahead-threads=4"]),
            "14 frame threads, 4 look-ahead threads": (None, ["threads=14", "lookahead-threads=4"]),
            "libx264's own choice (threads, look-ahead)": (None, ["sync-lookahead=-1"]),
        }
    exe = os.path.join(args.build, "bin", "x264_direct")
    out = "/tmp/threads_sweep_%d.h264" % os.getpid()
    times = {v: [] for v in variants}
    rss = {v: [] for v in variants}
    delay, quality = {}, {}
    rng = random.Random(7)
    for rep in range(args.reps):
        order = list(variants)
        rng.shuffle(order)
        for name in order:
            tune, extra = variants[name]
            argv = [exe, "-i", args.input, "-o", out, "--size", args.size, "--format", args.format, "--frames",
                    str(args.frames), "--preset", args.preset, "--profile", "high"]
            if tune:
                argv += ["--tune", tune]
            for p in base + extra:
                argv += ["--param", p]
            wall, usage, _, stderr = compare.run_measured(argv, keep_stdout=False)
            times[name].append(wall)
            rss[name].append(usage.ru_maxrss / 1024.0)
            m = re.search(r"delay (\d+) frames", stderr)
            delay[name] = int(m.group(1)) if m else -1
            if rep == 0:
                quality[name] = psnr_y(args.ffmpeg, out, args.input, args.size, args.format)
    os.unlink(out)
    print(f"| libx264 threading, {args.preset}, rc-lookahead {args.lookahead}, {args.bframes} B frames | fps | spread | "
          "delay (pictures) | RSS MB | PSNR-Y |")
    print("|---|---:|---:|---:|---:|---:|")
    for name in variants:
        med = statistics.median(times[name])
        spread = 100 * (max(times[name]) - min(times[name])) / med
        print(f"| {name} | {args.frames / med:.1f} | {spread:.0f}% | {delay[name]} | "
              f"{statistics.median(rss[name]):.0f} | {quality[name]:.2f} |")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""How close the average bit rate comes to the target, Kestrel beside ffmpeg.

testsrc2 1920x1080 YUY2, 300 frames (10 s at 30 fps), every speed setting, VBR
(peak 1.5x the target, a one-second buffer) and CBR (a half-second buffer, as
the runtime fills in an unset one), 2 B frames. For CBR a leaky bucket with the
stream's own buffer and rate checks each frame: underflow (a frame arrives
before its bits have) or overflow (bits arrive with nowhere to go, which CBR
fills with filler data instead). PSNR-Y beside it.

  rate_check.py --build build/bench --cache bench/cache [--target 4000]
"""

import argparse
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402

PRESETS = {"quality": "medium", "balanced": "veryfast", "speed": "ultrafast"}
FPS, FRAMES, GOP, REFS = 30, 300, 30, 3


def frame_bits(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=size",
                          "-of", "json", path], capture_output=True, text=True).stdout
    return [int(p["size"]) * 8 for p in json.loads(out).get("packets", [])]


def bucket(bits, rate_kbps, buffer_kbit, initial=0.9):
    """Underflows and overflows of a constant-rate decoder buffer."""
    size = buffer_kbit * 1000.0
    fill = initial * size
    per_frame = rate_kbps * 1000.0 / FPS
    under = over = 0
    for b in bits:
        if b > fill:
            under += 1
        fill = max(0.0, fill - b) + per_frame
        if fill > size:
            over += 1
            fill = size
    return under, over


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--cache", required=True)
    ap.add_argument("--target", type=int, default=4000)
    ap.add_argument("--out", default="/tmp/rate_check")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    env = compare.Env(args.build, args.cache, args.out, FRAMES, 300)
    case = compare.Case("testsrc2", "1920x1080", "yuy2", "speed", "all", 2)
    src = env.input(case)
    run_env = compare.library_env(args.build)
    t = args.target
    print(f"| speed | rc | contender | kbit/s | vs target | PSNR-Y | CBR buffer underflow / overflow |")
    print("|---|---|---|---:|---:|---:|---:|")
    for speed, preset in PRESETS.items():
        for rc in ("vbr", "cbr"):
            peak = t * 3 // 2 if rc == "vbr" else t
            buf = peak if rc == "vbr" else t // 2
            runs = {
                "kestrel-encode": [os.path.join(args.build, "bin", "kestrel-encode"), "-i", src, "--size", "1920x1080",
                                   "--fps", str(FPS), "--format", "yuy2", "--frames", str(FRAMES), "--speed", speed,
                                   "--bitrate", str(t), "--maxrate", str(peak), "--rc", rc, "--gop", str(GOP),
                                   "--bframes", "2", "--refs", str(REFS), "--impl", "software", "--quiet", "-y", "-o"],
                "ffmpeg": ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo",
                           "-pix_fmt", "yuyv422", "-s", "1920x1080", "-framerate", str(FPS), "-i", src, "-frames:v",
                           str(FRAMES), "-pix_fmt", "nv12", "-c:v", "libx264", "-preset", preset, "-b:v", f"{t}k",
                           "-maxrate", f"{peak}k", "-bufsize", f"{buf}k", "-g", str(GOP), "-bf", "2", "-refs",
                           str(REFS)] + (["-x264-params", "nal-hrd=cbr:filler=1"] if rc == "cbr" else []) +
                          ["-f", "h264"],
            }
            for name, argv in runs.items():
                output = os.path.join(args.out, f"{speed}_{rc}_{name}.h264")
                subprocess.run(argv + [output], check=True, env=run_env)
                bits = frame_bits(output)
                kbps = sum(bits) / 1000.0 / (len(bits) / FPS) if bits else 0
                q = compare.quality(env, case, output)
                cbr = ""
                if rc == "cbr":
                    under, over = bucket(bits, t, buf)
                    cbr = f"{under} / {over}"
                print(f"| {speed} | {rc.upper()} | {name} | {kbps:.0f} | {100 * (kbps - t) / t:+.1f}% | "
                      f"{q.get('psnr_y', 0):.2f} | {cbr} |", flush=True)


if __name__ == "__main__":
    main()

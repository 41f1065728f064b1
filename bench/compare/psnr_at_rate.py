#!/usr/bin/env python3
"""PSNR-Y of Kestrel and of ffmpeg+libx264 at the same bit rate.

Each encoder lands at its own rate for the same target, so their PSNR at
one target compares different rates. Here each contender runs the
headline's settings at 0.9, 1.0 and 1.1 times the target (peak and buffer
scaled with it), each point --reps times; a least-squares line of PSNR-Y
over the log of the rate it reached gives its PSNR at any rate between.
Both are read at the rate ffmpeg reached for the target itself. Kestrel runs
twice: from the YUY2 file (its own loader makes the NV12 chroma) and from
the NV12 file that ffmpeg's scaler made of it, which is the picture ffmpeg
encodes; the luma is the same in both, so the second shows the encoders
alone.

  psnr_at_rate.py --build build/bench --cache bench/cache [--reps 2]
      [--only TEXT] [--markdown FILE] [--json FILE]
"""

import argparse
import json
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402  (quality(), run_measured(), library_env(), Env)
import headline  # noqa: E402  (command(), source_of(), plan(), kbps_of(), RATES)

SCALES = (0.9, 1.0, 1.1)
# The goal: PSNR-Y no more than this below ffmpeg's at the same rate.
ALLOWED_DB = 0.05
CONTENDERS = (("ffmpeg", "yuy2"), ("kestrel", "yuy2"), ("kestrel", "nv12"))


def fit(points):
    """(a, b) of psnr = a + b * ln(kbps), least squares."""
    xs = [math.log(k) for k, _ in points]
    ys = [p for _, p in points]
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    sxx = sum((x - mx) ** 2 for x in xs)
    b = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx if sxx else 0.0
    return my - b * mx, b


def read_at(points, kbps):
    """PSNR-Y at `kbps` on the line fitted through `points`."""
    a, b = fit(points)
    return a + b * math.log(kbps)


def measure(env, case, run_env, frames, reps):
    """{(contender, fmt): [(kbps, psnr_y) per scale and run]}"""
    rate, peak = headline.RATES[case.size]
    qcase = compare.Case(case.source, case.size, "yuy2", "speed", "all", case.bframes)
    found = {}
    for name, fmt in CONTENDERS:
        run_case = headline.Case(case.source, case.size, fmt, case.mode, case.bframes)
        for scale, rep in ((s, r) for s in SCALES for r in range(reps)):
            output = os.path.join(env.out, f"{case.key.replace('/', '_')}_{name}_{fmt}_{scale}_{rep}.h264")
            rates = (round(rate * scale), round(peak * scale))
            argv = headline.command(env, name, run_case, frames, headline.source_of(env, name, run_case), output, rates)
            _, _, rc, err = compare.run_measured(argv, run_env, keep_stdout=False)
            if rc:
                raise RuntimeError(f"{' '.join(argv)}: exit {rc}: {err.strip()[-300:]}")
            kbps = headline.kbps_of(output, frames)
            found.setdefault((name, fmt), []).append((kbps, compare.quality(env, qcase, output)["psnr_y"]))
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--cache", required=True)
    ap.add_argument("--out", default="/tmp/psnr_at_rate")
    ap.add_argument("--frames", type=int, default=150)
    ap.add_argument("--stored-frames", type=int, default=300)
    # libx264's rate control with threads varies from run to run (ffmpeg's
    # fit by up to 0.19 dB at 720p here): each point is run this often.
    ap.add_argument("--reps", type=int, default=2)
    ap.add_argument("--only", help="cases whose key contains one of these texts (comma-separated)")
    ap.add_argument("--json")
    ap.add_argument("--markdown")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    env = compare.Env(args.build, args.cache, args.out, args.frames, args.stored_frames)
    run_env = compare.library_env(args.build)
    cases = headline.plan(False, args.only)
    lines = ["| input | mode | B | ffmpeg kbit/s | ffmpeg PSNR-Y | Kestrel from YUY2 | difference | "
             "Kestrel from ffmpeg's NV12 | difference |", "|---|---|---:|---:|---:|---:|---:|---:|---:|"]
    results = {}
    for case in cases:
        found = measure(env, case, run_env, args.frames, args.reps)
        # ffmpeg's own rate for the target, the mean of its runs there.
        at_target = found[("ffmpeg", "yuy2")][SCALES.index(1.0) * args.reps:][:args.reps]
        at = sum(k for k, _ in at_target) / len(at_target)
        read = {key: read_at(points, at) for key, points in found.items()}
        ref = read[("ffmpeg", "yuy2")]
        cells = []
        for key in (("kestrel", "yuy2"), ("kestrel", "nv12")):
            diff = read[key] - ref
            cells += [f"{read[key]:.2f}", f"{diff:+.2f}{'' if diff >= -ALLOWED_DB else ' (below)'}"]
        row = (f"| {case.source} {case.size} | {case.mode} | {case.bframes} | {at:.0f} | {ref:.2f} | " +
               " | ".join(cells) + " |")
        print(row, flush=True)
        lines.append(row)
        results[case.key] = {"at_kbps": at, "psnr_y": {f"{n}/{f}": v for (n, f), v in read.items()},
                             "points": {f"{n}/{f}": p for (n, f), p in found.items()}}
    lines += ["", f"(below): more than {ALLOWED_DB} dB below ffmpeg's PSNR-Y at the same rate."]
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write("\n".join(lines) + "\n")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env bash
# bench/compare/compare.py labels a target "met" only by the thresholds
# docs/PERFORMANCE.md states: at least as fast as each contender (ratio 1.0)
# and PSNR-Y within 0.02 dB of libx264 fed directly.
set -euo pipefail
cd "$(dirname "$0")/../.."
python3 - <<'PY'
import sys

sys.path.insert(0, "bench/compare")
import compare

CASE = {"fmt": "yuy2", "size": "1920x1080", "speed": "speed"}


def labels(kestrel_fps, other_fps, psnr_delta):
    entry = {
        "case": CASE,
        "contenders": {
            "kestrel": {"fps": kestrel_fps, "psnr_y": 45.0 + psnr_delta},
            "ffmpeg": {"fps": other_fps},
            "x264_direct": {"fps": other_fps, "psnr_y": 45.0},
        },
    }
    (line,) = compare.targets({"case": entry})
    return [part.strip("()") for part in line.split() if part in ("(met)", "(MISSED)")]


cases = [
    # kestrel fps, contenders' fps, PSNR-Y difference, labels (ffmpeg, libx264, PSNR-Y)
    (100.0, 100.0, 0.0, ["met", "met", "met"]),
    (99.0, 100.0, 0.0, ["MISSED", "MISSED", "met"]),  # 0.99x is not "at least as fast"
    (100.0, 100.0, 0.019, ["met", "met", "met"]),
    (100.0, 100.0, -0.021, ["met", "met", "MISSED"]),
    (100.0, 100.0, 0.05, ["met", "met", "MISSED"]),
]
failed = 0
for kestrel, other, delta, want in cases:
    got = labels(kestrel, other, delta)
    if got != want:
        print(f"compare.py labels {kestrel} fps against {other}, PSNR-Y {delta:+} dB as {got}, not {want}")
        failed += 1
if failed:
    sys.exit(1)
print(f"compare.py labels by ratio 1.0 and 0.02 dB ({len(cases)} cases)")
PY

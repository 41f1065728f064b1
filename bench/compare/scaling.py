#!/usr/bin/env python3
"""Scaling, memory and latency of the library, through bench/scaling.cpp.

- throughput: 1, 2, 4, 8 encoder objects on as many threads at 1280x720;
- memory: resident memory per running encoder at 1280x720 and 1920x1080;
- latency: pictures and milliseconds from EncodeFrame to delivery for each
  speed setting with and without B frames, fed at the capture rate.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

BITRATE = {"1280x720": 4000, "1920x1080": 8000}
SPEEDS = ["quality", "balanced", "speed"]
CORES = {"all": None, "1core": "0"}


def run(build, args, cores=None):
    argv = [os.path.join(build, "bin", "kestrel_scaling")] + args
    if cores:
        argv = ["taskset", "-c", cores] + argv
    env = dict(os.environ)
    env["LD_LIBRARY_PATH"] = os.path.join(build, "lib")
    res = subprocess.run(argv, capture_output=True, text=True, env=env)
    for line in res.stderr.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    raise RuntimeError(f"{' '.join(argv)} failed ({res.returncode}): {res.stderr.strip()[-500:]}")


def common(cache, stored, size, speed, bframes=2):
    b = BITRATE[size]
    return ["--input", os.path.join(cache, f"testsrc2_{size}_{stored}.yuy2"), "--size", size,
            "--format", "yuy2", "--speed", speed, "--bframes", str(bframes), "--refs", "3", "--gop", "30",
            "--bitrate", str(b), "--maxrate", str(b * 3 // 2)]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--cache", required=True)
    ap.add_argument("--mode", choices=["quick", "full"], default="quick")
    ap.add_argument("--stored-frames", type=int, default=300)
    ap.add_argument("--json", required=True)
    ap.add_argument("--markdown", required=True)
    args = ap.parse_args()
    quick = args.mode == "quick"
    frames = 120 if quick else 300
    reps = 1 if quick else 3
    latency_frames = 90 if quick else 240
    out = {"throughput": [], "memory": [], "latency": []}

    def log(msg):
        print(msg, file=sys.stderr, flush=True)

    def save():
        with open(args.json, "w") as f:
            json.dump(out, f, indent=1)

    speeds_tp = ["speed"] if quick else ["speed", "balanced"]
    for speed in speeds_tp:
        for n in (1, 2, 4, 8):
            runs = [run(args.build, ["--mode", "throughput", "--encoders", str(n), "--frames", str(frames)]
                        + common(args.cache, args.stored_frames, "1280x720", speed)) for _ in range(reps)]
            best = sorted(runs, key=lambda r: r["total_fps"])[len(runs) // 2]
            best["speed"] = speed
            best["spread_pct"] = 100.0 * (max(r["total_fps"] for r in runs) - min(r["total_fps"] for r in runs)) \
                / best["total_fps"]
            out["throughput"].append(best)
            log(f"throughput {speed} x{n}: {best['total_fps']:.1f} fps total")
            save()

    for size in ("1280x720", "1920x1080"):
        for speed in SPEEDS:
            for n in (1, 4):
                r = run(args.build, ["--mode", "memory", "--encoders", str(n), "--frames", "60"]
                        + common(args.cache, args.stored_frames, size, speed))
                r["speed"] = speed
                out["memory"].append(r)
                log(f"memory {size} {speed} x{n}: {r['per_encoder_mb']:.1f} MB per encoder")
                save()

    for cores, mask in CORES.items():
        for speed in SPEEDS:
            for bframes in (0, 2):
                r = run(args.build, ["--mode", "latency", "--frames", str(latency_frames), "--pace", "30"]
                        + common(args.cache, args.stored_frames, "1280x720", speed, bframes), mask)
                r["speed_name"], r["cores"] = speed, cores
                out["latency"].append(r)
                log(f"latency {cores} {speed} b{bframes}: {r['latency_frames_median']:.0f} frames, "
                    f"{r['latency_ms_median']:.0f} ms")
                save()

    lines = ["#### Several encoders at 1280x720 (YUY2, one thread of the host per encoder, all cores)", "",
             "| --speed | encoders | total fps | fps per encoder (min-max) | spread |",
             "|---|---:|---:|---:|---:|"]
    for r in out["throughput"]:
        each = r["per_encoder_fps"]
        lines.append(f"| {r['speed']} | {r['encoders']} | {r['total_fps']:.1f} | "
                     f"{statistics.mean(each):.1f} ({min(each):.1f}-{max(each):.1f}) | {r['spread_pct']:.1f}% |")
    lines += ["", "#### Resident memory per running encoder (YUY2 input, 2 B frames, 3 references)", "",
              "| size | --speed | 1 encoder | each of 4 encoders |", "|---|---|---:|---:|"]
    mem = {}
    for r in out["memory"]:
        mem[(f"{r['width']}x{r['height']}", r["speed"], r["encoders"])] = r["per_encoder_mb"]
    for size in ("1280x720", "1920x1080"):
        for speed in SPEEDS:
            lines.append(f"| {size} | {speed} | {mem.get((size, speed, 1), 0):.0f} MB | "
                         f"{mem.get((size, speed, 4), 0):.0f} MB |")
    lines += ["", "#### Latency from EncodeFrame to delivery, 1280x720 fed at 30 fps", "",
              "| cores | --speed | B frames | first output during picture | pictures (median) | ms median | "
              "ms p95 | ms max |",
              "|---|---|---:|---:|---:|---:|---:|---:|"]
    for r in out["latency"]:
        lines.append(f"| {r['cores']} | {r['speed_name']} | {r['bframes']} | {r['first_delivery_during']} | "
                     f"{r['latency_frames_median']:.0f} | {r['latency_ms_median']:.0f} | "
                     f"{r['latency_ms_p95']:.0f} | {r['latency_ms_max']:.0f} |")
    with open(args.markdown, "w") as f:
        f.write("\n".join(lines) + "\n")
    save()


if __name__ == "__main__":
    main()

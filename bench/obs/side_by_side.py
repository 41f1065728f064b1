#!/usr/bin/env python3
"""kestrel_h264 beside obs_x264 in libobs, interleaved, median of runs.

  bench/obs/side_by_side.py [--build build/release] [--runs 3] [--seconds 5]
                            [--cores 0-6] [--two-cores 5,6] [--out table.md]

Records the libobs host's moving pattern (tests/hosts/obs/libobs_host.cpp,
compiled here against the installed libobs) with each encoder at matching
presets, CBR at the target below, at 1920x1080 30 fps and 1280x720 60 fps, on
all the given cores and on two. Reports frames skipped for encoding lag, the
process's CPU time, its peak RSS, the part of that peak the output added (the
peak above what the host held before the output started: libobs, the renderer
and the source) and kbit/s against the target.
"""
import argparse
import json
import os
import statistics
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
PRESETS = [("quality", "medium"), ("balanced", "veryfast"), ("speed", "ultrafast")]
CASES = [("1920x1080", 30, 6000), ("1280x720", 60, 4500)]


def build_host(work):
    host = os.path.join(work, "libobs_host")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "libobs"], capture_output=True, text=True,
                           check=True).stdout.split()
    subprocess.run(["c++", "-O2", "-std=c++17", os.path.join(SOURCE, "tests/hosts/obs/libobs_host.cpp"), "-o", host,
                    *flags, "-ldl", "-lpthread"], check=True)
    return host


def run(host, plugins, lib, cores, encoder, preset, size, fps, kbps, seconds, work):
    out = os.path.join(work, "r.mkv")
    if encoder == "kestrel_h264":
        settings = {"rate_control": "CBR", "bitrate": kbps, "speed": preset}
    else:
        settings = {"rate_control": "CBR", "bitrate": kbps, "preset": preset}
    env = dict(os.environ, LD_LIBRARY_PATH=lib)
    done = subprocess.run(["taskset", "-c", cores, "xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", host,
                           "--plugin-dir", plugins, "--encoder", encoder, "--out", out, "--size", size, "--fps",
                           str(fps), "--seconds", str(seconds), "--settings", json.dumps(settings)],
                          capture_output=True, text=True, env=env, timeout=300)
    report = json.loads([line for line in done.stdout.splitlines() if line.startswith("{")][-1])
    probe = json.loads(subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-select_streams", "v:0",
                                       "-show_entries", "packet=size,pts_time", out], capture_output=True,
                                      text=True, check=True).stdout)["packets"]
    times = [float(p["pts_time"]) for p in probe]
    span = max(times) - min(times) + 1.0 / fps
    report["kbps"] = sum(int(p["size"]) for p in probe) * 8 / 1000 / span
    return report


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(SOURCE, "build/release"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--cores", default="0-6")
    parser.add_argument("--two-cores", default="5,6")
    parser.add_argument("--out")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    plugins, lib = os.path.join(build, "obs-plugins"), os.path.join(build, "lib")
    rows = ["| size, fps, target | cores | Kestrel / x264 preset | skipped (K / x264) | CPU s (K / x264) "
            "| RSS MiB (K / x264) | RSS the output added, MiB (K / x264) | kbit/s (K / x264) |",
            "|---|---|---|---|---|---|---|---|"]
    with tempfile.TemporaryDirectory() as work:
        host = build_host(work)
        for size, fps, kbps in CASES:
            for cores in (args.cores, args.two_cores):
                for speed, preset in PRESETS:
                    results = {"kestrel_h264": [], "obs_x264": []}
                    for _ in range(args.runs):  # interleaved: one of each per round
                        for encoder, name in (("kestrel_h264", speed), ("obs_x264", preset)):
                            results[encoder].append(run(host, plugins, lib, cores, encoder, name, size, fps, kbps,
                                                        args.seconds, work))

                    def med(encoder, key):
                        return statistics.median(r[key] for r in results[encoder])

                    def added(encoder):
                        return statistics.median(r["max_rss_kib"] - r["rss_before_output_kib"]
                                                 for r in results[encoder]) / 1024

                    row = (f"| {size}@{fps}, {kbps} | {cores} | {speed} / {preset} "
                           f"| {med('kestrel_h264', 'skipped_frames'):.0f} / {med('obs_x264', 'skipped_frames'):.0f} "
                           f"| {med('kestrel_h264', 'cpu_seconds'):.1f} / {med('obs_x264', 'cpu_seconds'):.1f} "
                           f"| {med('kestrel_h264', 'max_rss_kib') / 1024:.0f} / {med('obs_x264', 'max_rss_kib') / 1024:.0f} "
                           f"| {added('kestrel_h264'):.0f} / {added('obs_x264'):.0f} "
                           f"| {med('kestrel_h264', 'kbps'):.0f} / {med('obs_x264', 'kbps'):.0f} |")
                    rows.append(row)
                    print(row, flush=True)
    if args.out:
        with open(args.out, "w") as f:
            f.write("\n".join(rows) + "\n")


if __name__ == "__main__":
    main()

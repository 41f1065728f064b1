#!/usr/bin/env python3
"""kestrel_h264 beside obs_x264 in libobs, interleaved, median of runs.

  bench/obs/side_by_side.py [--scenario presets|tunes|rates] [--build build/release] [--runs 3]
                            [--seconds 5] [--cores 0-6] [--two-cores 5,6] [--out table.md]

Records the libobs host's moving pattern (tests/hosts/obs/libobs_host.cpp,
compiled here against the installed libobs) with each encoder at matching
presets, CBR at the target below, at 1920x1080 30 fps and 1280x720 60 fps, on
all the given cores and on two. Reports frames skipped for encoding lag, the
process's CPU time, its peak RSS, the part of that peak the output added (the
peak above what the host held before the output started: libobs, the renderer
and the source) and kbit/s against the target.

Scenarios:
  presets  each Kestrel speed beside the matching x264 preset (the default).
  tunes    the same, at each tune: Kestrel's (None), zerolatency and the
           library's own latencies by name (default, throughput), beside
           obs_x264's (None) and zerolatency; what (None) should give
           (hosts/obs/setting_texts.h, kLatencyWithoutTune) is chosen from
           its CPU time first, as OBS users judge an encoder.
  rates    a new bit rate every second while recording (--seconds 20 is the
           case of record), alternating between the target and half of it,
           as OBS's dynamic bit rate changes it: skipped frames, key frames
           beyond the GOP's, and for Kestrel the encoder objects created
           and alive at once (counted by tests/hosts/obs/counting_kestrel.cpp
           in front of the library, compiled here too).
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
PRESETS = [("quality", "medium"), ("balanced", "veryfast"), ("speed", "ultrafast")]
CASES = [("1920x1080", 30, 6000), ("1280x720", 60, 4500)]
# (Kestrel's tune, obs_x264's tune beside it); "" is (None).
TUNES = [("", ""), ("zerolatency", "zerolatency"), ("default", ""), ("throughput", "")]
GOP_SECONDS = 2


def build_host(work):
    host = os.path.join(work, "libobs_host")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "libobs"], capture_output=True, text=True,
                           check=True).stdout.split()
    subprocess.run(["c++", "-O2", "-std=c++17", os.path.join(SOURCE, "tests/hosts/obs/libobs_host.cpp"), "-o", host,
                    *flags, "-ldl", "-lpthread"], check=True)
    return host


def counting_plugins(work, plugins):
    """A copy of the plug-in with the counting library in front of the real one."""
    counted = os.path.join(work, "counted_plugins")
    shutil.copytree(plugins, counted)
    subprocess.run(["c++", "-O2", "-std=c++17", "-shared", "-fPIC", "-I" + os.path.join(SOURCE, "include"),
                    os.path.join(SOURCE, "tests/hosts/obs/counting_kestrel.cpp"), "-o",
                    os.path.join(counted, "64bit", "libKestrel_x64.so"), "-ldl"], check=True)
    return counted


def settings_for(encoder, preset, kbps, tune, keyint):
    """keyint: the GOP in seconds for both, where key frames are counted;
    else each encoder's own default, as the earlier tables had them."""
    settings = {"rate_control": "CBR", "bitrate": kbps, "tune": tune}
    settings["speed" if encoder == "kestrel_h264" else "preset"] = preset
    if keyint:
        settings["keyint_sec"] = GOP_SECONDS
    return settings


def run(host, plugins, lib, cores, encoder, settings, size, fps, seconds, work, changes=(), env_extra=None):
    out = os.path.join(work, "r.mkv")
    env = dict(os.environ, LD_LIBRARY_PATH=lib, **(env_extra or {}))
    extra = []
    for at, change in changes:
        extra += ["--change-at", str(at), "--change", json.dumps(change)]
    done = subprocess.run(["taskset", "-c", cores, "xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", host,
                           "--plugin-dir", plugins, "--encoder", encoder, "--out", out, "--size", size, "--fps",
                           str(fps), "--seconds", str(seconds), "--settings", json.dumps(settings), *extra],
                          capture_output=True, text=True, env=env, timeout=120 + 2 * seconds)
    report = json.loads([line for line in done.stdout.splitlines() if line.startswith("{")][-1])
    probe = json.loads(subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-select_streams", "v:0",
                                       "-show_entries", "packet=size,pts_time,flags", out], capture_output=True,
                                      text=True, check=True).stdout)["packets"]
    times = [float(p["pts_time"]) for p in probe]
    span = max(times) - min(times) + 1.0 / fps
    report["kbps"] = sum(int(p["size"]) for p in probe) * 8 / 1000 / span
    # Key frames beyond those of the GOP, by place among the frames shown.
    shown = sorted(probe, key=lambda p: float(p["pts_time"]))
    keys = [i for i, p in enumerate(shown) if "K" in p["flags"]]
    report["extra_keyframes"] = len([i for i in keys if i % (GOP_SECONDS * fps)])
    counts = [tuple(int(n) for n in re.findall(r"\d+", line)) for line in done.stderr.splitlines()
              if line.startswith("counting_kestrel: created")]
    report["created"] = max((c[0] for c in counts), default=0)
    report["alive"] = max((c[1] for c in counts), default=0)
    return report


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scenario", choices=("presets", "tunes", "rates"), default="presets")
    parser.add_argument("--build", default=os.path.join(SOURCE, "build/release"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=None, help="5, or 20 for --scenario rates")
    parser.add_argument("--cores", default="0-6")
    parser.add_argument("--two-cores", default="5,6")
    parser.add_argument("--out")
    args = parser.parse_args()
    seconds = args.seconds or (20.0 if args.scenario == "rates" else 5.0)
    build = os.path.abspath(args.build)
    plugins, lib = os.path.join(build, "obs-plugins"), os.path.join(build, "lib")
    if args.scenario == "rates":
        rows = ["| size, fps, target | cores | Kestrel / x264 preset | skipped (K / x264) | key frames beyond the GOP"
                " (K / x264) | Kestrel encoder objects created, most alive | CPU s (K / x264) | kbit/s (K / x264) |",
                "|---|---|---|---|---|---|---|---|"]
    else:
        rows = ["| size, fps, target | cores | Kestrel / x264 preset | tune (K / x264) | skipped (K / x264) "
                "| CPU s (K / x264) | RSS MiB (K / x264) | RSS the output added, MiB (K / x264) | kbit/s (K / x264) |",
                "|---|---|---|---|---|---|---|---|---|"]
    tunes = TUNES if args.scenario == "tunes" else [("", "")]
    with tempfile.TemporaryDirectory() as work:
        host = build_host(work)
        counted = counting_plugins(work, plugins) if args.scenario == "rates" else plugins
        env_extra = {"KESTREL_COUNTED_LIBRARY": os.path.join(lib, "libKestrel_x64.so")}
        for size, fps, kbps in CASES:
            changes = [(s, {"bitrate": kbps if s % 2 == 0 else kbps // 2}) for s in range(1, int(seconds))]
            for cores in (args.cores, args.two_cores):
                for speed, preset in PRESETS:
                    for k_tune, x_tune in tunes:
                        results = {"kestrel_h264": [], "obs_x264": []}
                        for _ in range(args.runs):  # interleaved: one of each per round
                            for encoder, name, tune in (("kestrel_h264", speed, k_tune),
                                                        ("obs_x264", preset, x_tune)):
                                settings = settings_for(encoder, name, kbps, tune, args.scenario == "rates")
                                results[encoder].append(
                                    run(host, counted if encoder == "kestrel_h264" else plugins, lib, cores,
                                        encoder, settings, size, fps, seconds, work,
                                        changes if args.scenario == "rates" else (), env_extra))

                        def med(encoder, key):
                            return statistics.median(r[key] for r in results[encoder])

                        def pair(key, digits=0):
                            return f"{med('kestrel_h264', key):.{digits}f} / {med('obs_x264', key):.{digits}f}"

                        def added(encoder):
                            return statistics.median(r["max_rss_kib"] - r["rss_before_output_kib"]
                                                     for r in results[encoder]) / 1024

                        head = f"| {size}@{fps}, {kbps} | {cores} | {speed} / {preset} "
                        if args.scenario == "rates":
                            k = results["kestrel_h264"]
                            row = (head + f"| {pair('skipped_frames')} | {pair('extra_keyframes')} "
                                   f"| {max(r['created'] for r in k)}, {max(r['alive'] for r in k)} "
                                   f"| {pair('cpu_seconds', 1)} | {pair('kbps')} |")
                        else:
                            row = (head + f"| {k_tune or '(None)'} / {x_tune or '(None)'} "
                                   f"| {pair('skipped_frames')} | {pair('cpu_seconds', 1)} "
                                   f"| {med('kestrel_h264', 'max_rss_kib') / 1024:.0f} / "
                                   f"{med('obs_x264', 'max_rss_kib') / 1024:.0f} "
                                   f"| {added('kestrel_h264'):.0f} / {added('obs_x264'):.0f} | {pair('kbps')} |")
                        rows.append(row)
                        print(row, flush=True)
    if args.out:
        with open(args.out, "w") as f:
            f.write("\n".join(rows) + "\n")


if __name__ == "__main__":
    main()

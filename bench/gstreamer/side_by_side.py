#!/usr/bin/env python3
"""kestrelh264enc against x264enc in the same GStreamer pipeline.

The same raw NV12 frames (ffmpeg's mandelbrot, rendered once by
bench/compare/make_inputs.sh) are read from a file and coded by each
contender into a fakesink: kestrelh264enc at each speed (at its default,
throughput, as x264enc's), x264enc at the matching preset with its default
threading, and both with tune=zerolatency. Every contender codes CBR at the same bit rate with 2 B
frames and a GOP of 30. Runs are interleaved, each case repeated; the table
gives the medians: the pipeline's fps, the latency the encoder answers (in
pictures and ms), the process's peak RSS and the bit rate that came out.

With --scenario live, the changes a live pipeline makes while it plays, over
300 frames at a GOP of 30: a new CBR rate every 10 frames (the target and
half of it in turn), and, in a run of its own, a key unit asked for every 15
frames. Counted per contender, in frames, not time: the frames out, the key
frames beyond the GOP's (and, for the requests, those asked for that came
out as key frames), the largest and the median gap between two frames out
(frames given between them), and the bit rate over each second of the
stream against the targets in force in it (the worst second).

  taskset -c 0-6 python3 bench/gstreamer/side_by_side.py --build build/bench
  taskset -c 0-6 python3 bench/gstreamer/side_by_side.py --build build/bench --scenario live --frames 300
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
MODES = [("quality", "medium"), ("balanced", "veryfast"), ("speed", "ultrafast")]
SIZES = {"1080p": (1920, 1080, 4000), "720p": (1280, 720, 2000)}


def contenders(mode, preset, kbps):
    common = f"bitrate={kbps} bframes=2 key-int-max=30"
    return [
        ("kestrelh264enc", f"kestrelh264enc name=enc speed-preset={mode} rate-control=cbr {common}"),
        ("x264enc", f"x264enc name=enc speed-preset={preset} {common}"),
        ("kestrelh264enc zerolatency",
         f"kestrelh264enc name=enc speed-preset={mode} rate-control=cbr tune=zerolatency {common}"),
        ("x264enc zerolatency", f"x264enc name=enc speed-preset={preset} tune=zerolatency {common}"),
    ]


def run(tool, source, encoder, env, schedule=()):
    pipeline = f"{source} ! {encoder} ! fakesink name=sink sync=false"
    out = subprocess.run([tool, pipeline, *schedule], env=env, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"failed: {pipeline}\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def sources(args, sizes):
    """The clip rendered once for each size, and a source that reads it:
    (size, kbit/s, launch line)."""
    dims = [f"{SIZES[s][0]}x{SIZES[s][1]}" for s in sizes]
    subprocess.run(["bash", os.path.join(ROOT, "bench", "compare", "make_inputs.sh"), args.cache,
                    str(args.frames), "mandelbrot", *dims], check=True)
    for size in sizes:
        w, h, kbps = SIZES[size]
        path = os.path.join(args.cache, f"mandelbrot_{w}x{h}_{args.frames}.nv12")
        yield size, kbps, f"filesrc location={path} ! rawvideoparse format=nv12 width={w} height={h} framerate=30/1"


def interleaved(count, repeats, one):
    """one(i, round) for every case once per round, the order turned each
    round; each case's results in a list."""
    results = {i: [] for i in range(count)}
    for rep in range(repeats):
        order = list(range(count))
        shift = rep % 3
        for i in order[shift:] + order[:shift]:
            results[i].append(one(i, rep + 1))
    return results


GOP = 30
RATE_EVERY = 10
KEY_EVERY = 15


def live_contenders(mode, preset, kbps):
    common = f"bitrate={kbps} bframes=2 key-int-max={GOP}"
    return [
        ("kestrelh264enc", f"kestrelh264enc name=enc speed-preset={mode} rate-control=cbr {common}"),
        ("x264enc", f"x264enc name=enc speed-preset={preset} pass=cbr {common}"),
    ]


def schedules(kbps):
    """The two live scenarios: the gst_encode_run arguments and the target in
    force at each frame number."""
    rates = [kbps // 2, kbps]

    def rate_at(frame):
        return kbps if frame < RATE_EVERY else rates[(frame // RATE_EVERY - 1) % len(rates)]

    return [
        ("rate every 10", ["--rate-every", str(RATE_EVERY), "--rates", ",".join(map(str, rates))], rate_at),
        ("key unit every 15", ["--key-every", str(KEY_EVERY)], lambda frame: kbps),
    ]


def live_figures(result, frames, target_at, keys_asked):
    """What one live run came to, from the frames as they left the encoder:
    [presentation number, bytes, key frame, frames given by then]."""
    out = result["out"]
    keys = sorted(f[0] for f in out if f[2])
    from_gop = {n for n in keys if n % GOP == 0}
    asked = set(range(KEY_EVERY, frames, KEY_EVERY)) if keys_asked else set()
    # Frames given between two frames out, before the drain at the end.
    given = [f[3] for f in out if f[3] < frames]
    gaps = [b - a for a, b in zip(given, given[1:])] or [0]
    # Kilobits over each whole second against the targets in force then.
    worst = 0.0
    for second in range(frames // 30):
        shown = range(second * 30, second * 30 + 30)
        kbits = sum(f[1] for f in out if f[0] in shown) * 8 / 1000
        target = statistics.mean(target_at(n) for n in shown)
        worst = max(worst, abs(kbits / target - 1))
    return {
        "frames": len(out),
        "extra keys": len([n for n in keys if n not in from_gop and n not in asked]),
        "asked keys hit": len(asked & set(keys)),
        "asked": len(asked),
        "largest gap": max(gaps),
        "median gap": statistics.median(gaps),
        "worst second": worst,
    }


def live_main(args, tool, env, sizes):
    cases = []
    for size, kbps, source in sources(args, sizes):
        for mode, preset in MODES:
            for name, encoder in live_contenders(mode, preset, kbps):
                for scenario, schedule, target_at in schedules(kbps):
                    cases.append((size, f"{mode} / {preset}", scenario, name, source, encoder, schedule, target_at))

    def one(i, rep):
        size, mode, scenario, name, source, encoder, schedule, target_at = cases[i]
        figures = live_figures(run(tool, source, encoder, env, schedule), args.frames, target_at,
                               scenario.startswith("key"))
        print(f"round {rep}: {size} {mode} {scenario} {name}: {figures}", file=sys.stderr)
        return figures

    results = interleaved(len(cases), args.repeats, one)
    print("| input | mode | scenario | contender | frames out | key frames beyond the GOP | asked, coded as key "
          "frames | largest / median gap (frames) | worst second off its target |")
    print("|---|---|---|---|---:|---:|---:|---:|---:|")
    for i, (size, mode, scenario, name, *_rest) in enumerate(cases):
        rs = results[i]
        med = lambda key: statistics.median(r[key] for r in rs)
        asked = f"{med('asked keys hit'):.0f} of {rs[0]['asked']}" if rs[0]["asked"] else "-"
        print(f"| {size} | {mode} | {scenario} | {name} | {med('frames'):.0f} | {med('extra keys'):.0f} | {asked} | "
              f"{med('largest gap'):.0f} / {med('median gap'):.0f} | {med('worst second') * 100:.1f} % |")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--cache", default=os.path.join(ROOT, "build", "bench-inputs"))
    ap.add_argument("--frames", type=int, default=150)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--sizes", default="1080p,720p")
    ap.add_argument("--scenario", choices=["throughput", "live"], default="throughput")
    args = ap.parse_args()

    tool = os.path.join(args.build, "bin", "gst_encode_run")
    env = dict(os.environ)
    env["GST_PLUGIN_PATH"] = os.path.join(args.build, "lib")
    env.pop("LD_LIBRARY_PATH", None)
    registry = tempfile.NamedTemporaryFile(suffix=".bin", delete=False)
    env["GST_REGISTRY_1_0"] = registry.name

    sizes = [s for s in args.sizes.split(",") if s]
    if args.scenario == "live":
        live_main(args, tool, env, sizes)
        os.unlink(registry.name)
        return
    cases = []
    for size, kbps, source in sources(args, sizes):
        for mode, preset in MODES:
            for name, encoder in contenders(mode, preset, kbps):
                cases.append((size, f"{mode} / {preset}", name, source, encoder))

    def one(i, rep):
        size, mode, name, source, encoder = cases[i]
        r = run(tool, source, encoder, env)
        if r["frames"] != args.frames:
            sys.exit(f"{name} {size} {mode}: {r['frames']} of {args.frames} frames")
        print(f"round {rep}: {size} {mode} {name}: {r['frames'] / r['seconds']:.1f} fps", file=sys.stderr)
        return r

    results = interleaved(len(cases), args.repeats, one)
    os.unlink(registry.name)

    frame_ns = 1e9 / 30
    print("| input | mode | contender | fps | vs x264enc | latency pictures | latency ms | RSS MB | kbit/s |")
    print("|---|---|---|---:|---:|---:|---:|---:|---:|")
    fps_of = {}
    for i, (size, mode, name, _, _) in enumerate(cases):
        fps_of[(size, mode, name)] = statistics.median(r["frames"] / r["seconds"] for r in results[i])
    for i, (size, mode, name, _, _) in enumerate(cases):
        rs = results[i]
        fps = fps_of[(size, mode, name)]
        latency = statistics.median(r["latency_ns"] for r in rs)
        rss = statistics.median(r["rss_kb"] for r in rs) / 1024
        kbits = statistics.median(r["bytes"] * 8 / (r["frames"] / 30) / 1000 for r in rs)
        ratio = fps / fps_of[(size, mode, "x264enc")]
        print(f"| {size} | {mode} | {name} | {fps:.1f} | {ratio:.2f}x | {latency / frame_ns:.0f} | "
              f"{latency / 1e6:.0f} | {rss:.0f} | {kbits:.0f} |")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Kestrel against what a user would run instead, as they would run it.

The peers run at their own default threading with nothing forced but the
rate, the GOP, the B frames and the references: `ffmpeg -c:v libx264 -preset
P` and the x264 command line, each also with `-tune zerolatency`. Kestrel is
`kestrel-encode --speed M` with the same rate settings. Runs are interleaved
(every round runs every contender once, in a fresh order) and the figures are
medians. Beside the throughput: resident memory, bit rate, PSNR, and the
delay from submission to coded frame with the input fed at its frame rate.

The x264 command line reads planar input only, so it gets the NV12 file of
the same clip (made from the YUY2 file, same luma).

--cores 2,4,8,all sweeps machine sizes: each size runs every case with the
whole run pinned by taskset to that many CPUs of --cpus (the last N of the
list; "all" the whole list; default the CPUs this process may use), and a
table per size and a summary against the goals follow the cases.
"""

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402  (quality(), run_measured(), library_env(), Env)

MODES = {"quality": "medium", "balanced": "veryfast", "speed": "ultrafast"}
RATES = {"1920x1080": (4000, 6000), "1280x720": (2000, 3000)}
GOP, REFS, FPS = 30, 3, 30
CONTENDERS = ["kestrel", "ffmpeg", "ffmpeg_zl", "x264", "x264_zl"]
LABELS = {
    "kestrel": "kestrel-encode",
    "ffmpeg": "ffmpeg, default threads",
    "ffmpeg_zl": "ffmpeg -tune zerolatency",
    "x264": "x264 CLI, default threads",
    "x264_zl": "x264 CLI -tune zerolatency",
}


class Case:
    def __init__(self, source, size, fmt, mode, bframes):
        self.source, self.size, self.fmt, self.mode, self.bframes = source, size, fmt, mode, bframes
        self.width, self.height = (int(v) for v in size.split("x"))

    @property
    def key(self):
        return f"{self.source}/{self.size}/{self.fmt}/{self.mode}/b{self.bframes}"


def command(env, contender, case, frames, src, output, rates=None):
    """argv for one run; src and output may be "-" for pipes. `rates` (target,
    peak) in kbit/s replaces the size's own."""
    preset = MODES[case.mode]
    rate, peak = rates or RATES[case.size]
    if contender == "kestrel":
        return [os.path.join(env.build, "bin", "kestrel-encode"), "-i", src, "--size", case.size, "--fps", str(FPS),
                "--format", case.fmt, "--frames", str(frames), "-o", output, "--speed", case.mode,
                "--bitrate", str(rate), "--maxrate", str(peak), "--rc", "vbr", "--gop", str(GOP),
                "--bframes", str(case.bframes), "--refs", str(REFS), "--impl", "software", "--quiet", "-y"]
    zl = contender.endswith("_zl")
    if contender.startswith("ffmpeg"):
        pix_in = "yuyv422" if case.fmt == "yuy2" else "nv12"
        argv = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo",
                "-pix_fmt", pix_in, "-s", case.size, "-framerate", str(FPS), "-i",
                "pipe:0" if src == "-" else src, "-frames:v", str(frames), "-pix_fmt", "nv12", "-c:v", "libx264",
                "-preset", preset]
        if zl:
            argv += ["-tune", "zerolatency"]
        argv += ["-b:v", f"{rate}k", "-maxrate", f"{peak}k", "-bufsize", f"{peak}k", "-g", str(GOP),
                 "-bf", str(case.bframes), "-refs", str(REFS), "-flush_packets", "1", "-f", "h264",
                 "pipe:1" if output == "-" else output]
        return argv
    argv = ["x264", "--quiet", "--no-progress", "--demuxer", "raw", "--input-csp", "nv12", "--input-res",
            case.size, "--fps", str(FPS), "--frames", str(frames), "--preset", preset]
    if zl:
        argv += ["--tune", "zerolatency"]
    argv += ["--bitrate", str(rate), "--vbv-maxrate", str(peak), "--vbv-bufsize", str(peak), "--keyint", str(GOP),
             "--bframes", str(case.bframes), "--ref", str(REFS), "-o", output, src]
    if output == "-":
        argv = ["stdbuf", "-o0"] + argv  # its stdio would hold frames back
    return argv


def parse_cpus(text):
    """A taskset CPU list ("7-14", "0,2,4-6") as a sorted list of numbers."""
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return sorted(cpus)


def sizes_of(cores, cpus):
    """[(label, cpu list)] for each --cores entry: N is the last N CPUs of
    `cpus`, "all" every one of them."""
    out = []
    for item in cores.split(","):
        n = len(cpus) if item == "all" else int(item)
        if not 1 <= n <= len(cpus):
            raise SystemExit(f"headline: --cores {item}: only {len(cpus)} CPUs to choose from")
        out.append((item, cpus[-n:]))
    return out


def pinned(argv, cpus):
    return argv if cpus is None else ["taskset", "-c", ",".join(map(str, cpus))] + argv


def source_of(env, contender, case):
    fmt = "nv12" if contender.startswith("x264") else case.fmt
    return os.path.join(env.cache, f"{case.source}_{case.size}_{env.stored_frames}.{fmt}")


def run(argv, run_env):
    wall, usage, rc, err = compare.run_measured(argv, run_env, keep_stdout=False)
    return wall, usage.ru_maxrss / 1024.0, rc, err


def picture_starts(buf, state):
    """Counts coded pictures in a growing Annex B stream: a slice NAL (1 or 5)
    whose first_mb_in_slice is 0 starts one. `state` keeps the scan offset."""
    found = 0
    i = state.get("pos", 0)
    while i + 4 < len(buf):
        if buf[i] == 0 and buf[i + 1] == 0 and buf[i + 2] == 1:
            t = buf[i + 3] & 0x1F
            if t in (1, 5) and buf[i + 4] & 0x80:
                found += 1
            i += 3
        else:
            i += 1
    state["pos"] = max(0, len(buf) - 4)
    return found


def latency(env, contender, case, frames, run_env, cpus=None):
    """Feeds `frames` pictures at the frame rate through a pipe and times each
    coded picture's arrival: (pictures submitted when it arrived - its index)
    and milliseconds since its own submission, medians over the pictures that
    arrived while input was still coming (the rest wait for the end)."""
    src = source_of(env, contender, case)
    fmt = "nv12" if contender.startswith("x264") else case.fmt
    frame_bytes = case.width * case.height * 2 if fmt == "yuy2" else case.width * case.height * 3 // 2
    argv = pinned(command(env, contender, case, frames, "-", "-"), cpus)
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=run_env, bufsize=0)
    submitted = []
    arrivals = []

    def feed():
        with open(src, "rb") as f:
            t0 = time.perf_counter()
            for i in range(frames):
                data = f.read(frame_bytes)
                due = t0 + i / FPS
                now = time.perf_counter()
                if due > now:
                    time.sleep(due - now)
                try:
                    proc.stdin.write(data)
                except BrokenPipeError:
                    break
                submitted.append(time.perf_counter())
        proc.stdin.close()

    feeder = threading.Thread(target=feed)
    feeder.start()
    buf = bytearray()
    state = {}
    while True:
        chunk = proc.stdout.read(1 << 16)
        if not chunk:
            break
        now = time.perf_counter()
        buf += chunk
        n = picture_starts(buf, state)
        for _ in range(n):
            arrivals.append((now, len(submitted)))
    proc.wait()
    feeder.join()
    pics, ms = [], []
    for k, (when, count) in enumerate(arrivals):
        if count >= frames or k >= len(submitted):
            break
        pics.append(count - k)
        ms.append(1000.0 * (when - submitted[k]))
    if not pics:
        return None
    return {"pictures": statistics.median(pics), "ms": statistics.median(ms), "first": arrivals[0][1] if arrivals else None}


def plan(quick, only=None):
    """The cases to run; `only`: comma-separated texts, one of which a
    case's key must contain."""
    cases = []
    sizes = ["1920x1080"] if quick else ["1920x1080", "1280x720"]
    for size in sizes:
        for mode in ("quality", "balanced", "speed"):
            for bframes in ((2,) if quick else (2, 0)):
                cases.append(Case("mandelbrot", size, "yuy2", mode, bframes))
    if only:
        cases = [c for c in cases if any(t in c.key for t in only.split(","))]
    return cases


def kbps_of(path, frames):
    """Average bit rate of a stream of `frames` pictures at the frame rate."""
    return os.path.getsize(path) * 8 / 1000.0 / (frames / FPS)


def render(results, frames, reps):
    lines = [f"{frames} frames per run, {reps} interleaved runs per contender, medians; latency fed at {FPS} fps.", ""]
    lines.append("| input | mode | B | contender | fps | vs Kestrel | delay pictures | delay ms | RSS MB | kbit/s | PSNR-Y |")
    lines.append("|---|---|---:|---|---:|---:|---:|---:|---:|---:|---:|")
    for key, entry in results.items():
        c = entry["case"]
        k = entry["contenders"].get("kestrel", {}).get("fps")
        first = True
        for name in CONTENDERS:
            rec = entry["contenders"].get(name)
            if not rec or "fps" not in rec:
                continue
            lat = rec.get("latency") or {}
            ratio = f"{k / rec['fps']:.2f}" if k and name != "kestrel" else ""
            label = f"{c['source']} {c['size']} {c['fmt'].upper()}" if first else ""
            lines.append(f"| {label} | {c['mode'] if first else ''} | {c['bframes'] if first else ''} | {LABELS[name]} | "
                         f"{rec['fps']:.1f} | {ratio} | {lat.get('pictures', float('nan')):.0f} | "
                         f"{lat.get('ms', float('nan')):.0f} | {rec['rss_mb']:.0f} | {rec.get('kbps', 0):.0f} | "
                         f"{rec.get('psnr_y', 0):.2f} |")
            first = False
    lines.append("")
    lines.append("vs Kestrel: Kestrel's fps over the contender's (above 1.00 Kestrel is faster).")
    return "\n".join(lines)


# The goals a sweep checks: fps at least that of each peer, delay within
# the mode's limit (B frames at the fastest setting hold that many more:
# the anchor after them is coded first), resident memory at most half of
# ffmpeg's, and the average bit rate no further from the target than ffmpeg's.
DELAY_LIMIT = {"quality": 28, "balanced": 18, "speed": 6}
RSS_SHARE = 0.5


def delay_limit(case):
    return DELAY_LIMIT[case["mode"]] + (case["bframes"] if case["mode"] == "speed" else 0)


def goals(entry):
    """(figures, missed goals) of one case of a sweep."""
    c, cons = entry["case"], entry["contenders"]
    k, f, z = (cons.get(n, {}) for n in ("kestrel", "ffmpeg", "ffmpeg_zl"))
    if "fps" not in k:
        return None, ["no Kestrel run"]
    target = RATES[c["size"]][0]
    fig = {"fps": k["fps"], "delay": (k.get("latency") or {}).get("pictures"), "rss": k["rss_mb"],
           "kbps": k.get("kbps"), "target": target, "limit": delay_limit(c)}
    missed = []
    for name, rec, label in (("ffmpeg", f, "fps vs ffmpeg"), ("zl", z, "fps vs zerolatency")):
        if "fps" in rec:
            fig[name] = k["fps"] / rec["fps"]
            if fig[name] < 1.0:
                missed.append(label)
    if fig["delay"] is None or fig["delay"] > fig["limit"]:
        missed.append("delay")
    if "rss_mb" in f:
        fig["rss_ffmpeg"] = f["rss_mb"]
        if k["rss_mb"] > RSS_SHARE * f["rss_mb"]:
            missed.append("memory")
    if "kbps" in f and k.get("kbps") is not None:
        fig["kbps_ffmpeg"] = f["kbps"]
        if abs(k["kbps"] - target) > abs(f["kbps"] - target):
            missed.append("bit rate")
    return fig, missed


def render_sweep(sweep):
    """The goals per machine size and case, then ffmpeg's time over Kestrel's
    per mode at each size (the issue's table), with memory at balanced."""
    lines = ["| usable cores | input | B | mode | Kestrel fps | vs ffmpeg | vs zerolatency | delay (limit) | "
             "RSS MB Kestrel / ffmpeg | kbit/s Kestrel / ffmpeg (target) | missed |",
             "|---|---|---:|---|---:|---:|---:|---:|---:|---:|---|"]
    for label, size in sweep.items():
        for entry in size["results"].values():
            c = entry["case"]
            fig, missed = goals(entry)
            if fig is None:
                lines.append(f"| {label} | {c['size']} | {c['bframes']} | {c['mode']} | failed | | | | | | |")
                continue
            ratio = lambda key: f"{fig[key]:.2f}" if key in fig else "-"  # noqa: E731
            share = f" ({fig['rss'] / fig['rss_ffmpeg']:.2f})" if "rss_ffmpeg" in fig else ""
            delay = "-" if fig["delay"] is None else f"{fig['delay']:.0f}"
            lines.append(f"| {label} ({len(size['cpus'])}) | {c['size']} | {c['bframes']} | {c['mode']} | "
                         f"{fig['fps']:.1f} | {ratio('ffmpeg')} | {ratio('zl')} | {delay} ({fig['limit']}) | "
                         f"{fig['rss']:.0f} / {fig.get('rss_ffmpeg', 0):.0f}{share} | "
                         f"{fig['kbps']:.0f} / {fig.get('kbps_ffmpeg', 0):.0f} ({fig['target']}) | "
                         f"{', '.join(missed) or 'none'} |")
    lines += ["", "Kestrel's fps over each peer's (1.00 and above is ahead); missed: the goals not met "
              f"(fps at least each peer's, delay within the limit, RSS at most {RSS_SHARE:.1f}x ffmpeg's, "
              "bit rate no further from the target than ffmpeg's).", ""]
    for size_name in RATES:
        head = f"| usable cores | {' | '.join(f'{m} / {p}' for m, p in MODES.items())} | RSS at balanced, Kestrel / ffmpeg |"
        rows = []
        for label, size in sweep.items():
            cells, rss = [], "-"
            for mode in MODES:
                entry = next((e for e in size["results"].values() if e["case"]["size"] == size_name
                              and e["case"]["mode"] == mode and e["case"]["bframes"] == 2), None)
                fig = goals(entry)[0] if entry else None
                cells.append(f"{fig['ffmpeg']:.2f}" if fig and "ffmpeg" in fig else "-")
                if fig and mode == "balanced" and "rss_ffmpeg" in fig:
                    rss = f"{fig['rss']:.0f} / {fig['rss_ffmpeg']:.0f} MB ({fig['rss'] / fig['rss_ffmpeg']:.2f})"
            if any(x != "-" for x in cells):
                rows.append(f"| {label} ({len(size['cpus'])}) | {' | '.join(cells)} | {rss} |")
        if rows:
            lines += [f"{size_name}, 2 B frames, ffmpeg's time over Kestrel's:", "", head,
                      "|---|---:|---:|---:|---:|"] + rows + [""]
    return "\n".join(lines)


def measure(env, cases, contenders, args, run_env, rng, log, results, save, cpus=None):
    """Runs every case, interleaved and repeated, into `results`; the number
    of failed runs."""
    failures = 0
    for case in cases:
        entry = results.setdefault(case.key, {"case": case.__dict__.copy(), "contenders": {}})
        for name in contenders:
            entry["contenders"][name] = {"wall": [], "rss": []}
        log(f"case {case.key}" + (f" on CPUs {','.join(map(str, cpus))}" if cpus else ""))
        for rep in range(args.reps):
            order = contenders[:]
            rng.shuffle(order)
            for name in order:
                output = os.path.join(args.out, f"{case.key.replace('/', '_')}_{name}.h264")
                argv = pinned(command(env, name, case, args.frames, source_of(env, name, case), output), cpus)
                wall, rss, rc, err = run(argv, run_env)
                rec = entry["contenders"][name]
                rec["command"] = " ".join(argv)
                if rc != 0:
                    rec["error"] = err[-1000:]
                    log(f"  {name}: exit {rc}: {err.strip()[-200:]}")
                    failures += 1
                    continue
                rec["wall"].append(wall)
                rec["rss"].append(rss)
                if rep == 0:
                    qcase = compare.Case(case.source, case.size, case.fmt, "speed", "all", case.bframes)
                    rec.update(compare.quality(env, qcase, output))
                    rec["kbps"] = kbps_of(output, args.frames)
        # Latency after the timed runs, again interleaved.
        order = contenders[:]
        rng.shuffle(order)
        for name in order:
            rec = entry["contenders"][name]
            rec["latency"] = latency(env, name, case, args.latency_frames, run_env, cpus)
        for name in contenders:
            rec = entry["contenders"][name]
            if rec["wall"]:
                rec["fps"] = args.frames / statistics.median(rec["wall"])
                rec["rss_mb"] = statistics.median(rec["rss"])
                lat = rec.get("latency") or {}
                log(f"  {name:10s} {rec['fps']:7.1f} fps  {rec['rss_mb']:5.0f} MB  {rec.get('kbps', 0):5.0f} kbit/s  "
                    f"PSNR-Y {rec.get('psnr_y', 0):.2f}  delay {lat.get('pictures')} pictures {lat.get('ms')} ms")
        save()
    return failures


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--cache", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--frames", type=int, default=150)
    ap.add_argument("--latency-frames", type=int, default=120)
    ap.add_argument("--stored-frames", type=int, default=300)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--only", help="cases whose key contains one of these texts (comma-separated)")
    ap.add_argument("--cores", help="machine sizes to sweep, e.g. 2,4,8,all")
    ap.add_argument("--cpus", help="CPUs the sweep's sizes are taken from (taskset list; default: this process's)")
    ap.add_argument("--contenders", help=f"comma-separated, of {','.join(CONTENDERS)} (default: all; "
                    "with --cores kestrel,ffmpeg,ffmpeg_zl)")
    ap.add_argument("--json", required=True)
    ap.add_argument("--markdown", required=True)
    args = ap.parse_args()
    env = compare.Env(args.build, args.cache, args.out, args.frames, args.stored_frames)
    run_env = compare.library_env(args.build)
    os.makedirs(args.out, exist_ok=True)
    cases = plan(args.quick, args.only)
    default = "kestrel,ffmpeg,ffmpeg_zl" if args.cores else ",".join(CONTENDERS)
    contenders = (args.contenders or default).split(",")
    unknown = [c for c in contenders if c not in CONTENDERS]
    if unknown or "kestrel" not in contenders:
        ap.error(f"--contenders: kestrel and any of {', '.join(CONTENDERS)}")
    rng = random.Random(14)

    def log(msg):
        print(msg, file=sys.stderr, flush=True)

    if not args.cores:
        results = {}

        def save():
            with open(args.json, "w") as f:
                json.dump(results, f, indent=1)
            with open(args.markdown, "w") as f:
                f.write(render(results, args.frames, args.reps) + "\n")

        failures = measure(env, cases, contenders, args, run_env, rng, log, results, save)
    else:
        cpus = parse_cpus(args.cpus) if args.cpus else sorted(os.sched_getaffinity(0))
        sweep = {}

        def save():
            with open(args.json, "w") as f:
                json.dump(sweep, f, indent=1)
            with open(args.markdown, "w") as f:
                f.write(render_sweep(sweep) + "\n")
                for label, size in sweep.items():
                    f.write(f"\n### {label}: CPUs {','.join(map(str, size['cpus']))}, "
                            f"load average at start {' '.join(size['load'])}\n\n")
                    f.write(render(size["results"], args.frames, args.reps) + "\n")

        failures = 0
        mine = os.sched_getaffinity(0)
        for label, chosen in sizes_of(args.cores, cpus):
            sweep[label] = {"cpus": chosen, "load": open("/proc/loadavg").read().split()[:3], "results": {}}
            # The script itself (the latency feeder, the decoding for PSNR)
            # stays on the same CPUs: the whole run is pinned.
            os.sched_setaffinity(0, chosen)
            try:
                failures += measure(env, cases, contenders, args, run_env, rng, log, sweep[label]["results"], save,
                                    chosen)
            finally:
                os.sched_setaffinity(0, mine)
        log(render_sweep(sweep))
    if failures:
        # A table with runs missing would compare medians of other counts.
        log(f"{failures} runs failed; the figures above leave them out")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

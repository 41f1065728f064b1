#!/usr/bin/env python3
"""Kestrel's cost beside its encoder, on one machine in one run: a component
check. What users run instead, at their own defaults, is headline.py's table.

Every contender encodes the same raw frames with the same libx264 settings:
kestrel-encode (library, dispatcher, runtime), ffmpeg -c:v libx264, the x264
command line and x264_direct (libx264's API, YUY2 converted with libyuv).
Runs are interleaved and repeated; the tables give median fps, the spread,
the ratio to Kestrel, the output bit rate and PSNR / SSIM against the input.
"""

import argparse
import json
import os
import random
import re
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))

# How the runtime maps the library's speed setting (TargetUsage 1, 4, 7) onto
# libx264, mirrored here for the other contenders: runtime/x264_preset.cpp and
# runtime/x264_setup.cpp hold the originals.
PRESETS = {"quality": ("medium", None), "balanced": ("veryfast", None), "speed": ("ultrafast", "zerolatency")}
LOOKAHEAD = {"quality": 10, "balanced": 6, "speed": 0}

BITRATE = {"1280x720": 4000, "1920x1080": 8000}
GOP, REFS = 30, 3
FPS = 30
CONTENDERS = ["kestrel", "ffmpeg", "x264cli", "x264_direct"]
LABELS = {
    "kestrel": "kestrel-encode",
    "ffmpeg": "ffmpeg -c:v libx264",
    "x264cli": "x264 (CLI)",
    "x264_direct": "libx264 API + libyuv",
}
# all: every core, threads chosen by libx264; 2cores: pinned to two cores;
# 1thread: pinned to one core and threads=1 wherever a contender has the knob.
CORES = {"all": None, "2cores": "0,1", "1thread": "0"}


@dataclass(frozen=True)
class Case:
    source: str
    size: str
    fmt: str
    speed: str
    cores: str
    bframes: int = 2

    @property
    def key(self):
        return f"{self.source}/{self.size}/{self.fmt}/{self.speed}/{self.cores}/b{self.bframes}"

    @property
    def width(self):
        return int(self.size.split("x")[0])

    @property
    def height(self):
        return int(self.size.split("x")[1])


@dataclass
class Env:
    build: str
    cache: str
    out: str
    frames: int
    stored_frames: int
    ffmpeg: str = "ffmpeg"
    x264: str = "x264"
    results: dict = field(default_factory=dict)

    def input(self, case, fmt=None):
        return os.path.join(self.cache, f"{case.source}_{case.size}_{self.stored_frames}.{fmt or case.fmt}")


def x264_settings(case):
    """(preset, tune, [(name, value)]) as the runtime gives them to libx264."""
    preset, tune = PRESETS[case.speed]
    bitrate = BITRATE[case.size]
    maxrate = bitrate * 3 // 2
    sliced, threads, lookahead_threads, la, sync = runtime_threads(case)
    params = [
        ("keyint", GOP),
        ("bframes", case.bframes),
        ("ref", REFS),
        ("rc-lookahead", la),
        ("sync-lookahead", sync),
        ("bitrate", bitrate),
        ("vbv-maxrate", maxrate),
        # One second of the peak rate, as the runtime fills in an unset buffer.
        ("vbv-bufsize", maxrate),
        ("vbv-init", 0.9),
        # The runtime's VBR holds the average closer than libx264's default.
        ("ratetol", 0.3 if case.speed == "speed" else 0.5),
    ]
    if case.bframes < 2:
        params.append(("b-pyramid", "none"))
    if la == 0:
        params.append(("mbtree", 0))
    params += [("sliced-threads", int(sliced)), ("threads", threads), ("lookahead-threads", lookahead_threads)]
    kernels = runtime_kernels()
    if kernels:
        params.append(("asm", kernels))
    return preset, tune, params


_kernels = None


def runtime_kernels():
    """libx264's kernels as the runtime runs them: those libx264 finds on this
    machine without AVX-512, comma-separated, for its `asm` option."""
    global _kernels
    if _kernels is None:
        probe = subprocess.run(["x264", "--demuxer", "raw", "--input-res", "16x16", "--frames", "1", "-o",
                                os.devnull, os.devnull], capture_output=True, text=True)
        m = re.search(r"using cpu capabilities: (.*)", probe.stderr)
        names = m.group(1).split() if m else []
        _kernels = ",".join(n for n in names if not n.startswith("AVX512"))
    return _kernels


# runtime/x264_setup.cpp's frame-thread rows: (from cores, threads, look-ahead
# threads, threaded look-ahead, look-ahead at most).
FRAME_ROWS = {
    "balanced": [(1, 1, 1, 0, 6), (2, 2, 1, 4, 6), (3, 3, 2, 2, 6), (4, 4, 4, 0, 6), (6, 6, 6, 2, 6),
                 (8, 7, 6, 2, 5), (12, 8, 6, 0, 6)],
    "quality": [(1, 1, 1, 0, 10), (2, 2, 1, 2, 10), (3, 3, 2, 2, 10), (4, 4, 4, 2, 10), (6, 6, 6, 2, 10),
                (8, 8, 6, 2, 10), (12, 10, 6, 0, 10)],
}
DELAY_BUDGET = {"quality": 23, "balanced": 13}


def runtime_threads(case):
    """The layout runtime/x264_setup.cpp gives libx264: (sliced, threads,
    look-ahead threads, look-ahead, threaded look-ahead). At the fastest
    setting slice threads: four up to 720p (at least four macroblock rows to
    each), beyond a slice to every eleven rows up to six, no more than the
    cores the run may use; otherwise frame threads from the row for the
    cores, within the mode's delay."""
    cores = 1 if case.cores == "1thread" else (
        len(CORES[case.cores].split(",")) if CORES[case.cores] else len(os.sched_getaffinity(0)))
    if case.speed == "speed":
        rows = max(1, (case.height + 15) // 16)
        n = 1 if case.cores == "1thread" else min(max(min(4, max(1, rows // 4)), min(6, rows // 11)), cores)
        return True, n, n, 0, 0
    row = [r for r in FRAME_ROWS[case.speed] if r[0] <= cores][-1]
    rows = max(1, (case.height + 15) // 16)
    threads, lookahead_threads = min(row[1], cores), min(row[2], cores, max(1, rows // 11))
    la = min(LOOKAHEAD[case.speed], row[4])
    room = DELAY_BUDGET[case.speed] - max(case.bframes, la)
    sync = max(0, min(row[3], room - (threads - 1)))
    threads = max(1, min(threads, room - sync + 1))
    return False, threads, lookahead_threads, la, sync


def command(env, contender, case, output):
    preset, tune, params = x264_settings(case)
    w, h = case.width, case.height
    src = env.input(case)
    bitrate = BITRATE[case.size]
    if contender == "kestrel":
        argv = [os.path.join(env.build, "bin", "kestrel-encode"), "-i", src, "--size", case.size,
                "--fps", str(FPS), "--format", case.fmt, "--frames", str(env.frames), "-y", "-o", output,
                "--speed", case.speed, "--bitrate", str(bitrate), "--maxrate", str(bitrate * 3 // 2),
                "--rc", "vbr", "--gop", str(GOP), "--bframes", str(case.bframes), "--refs", str(REFS),
                "--aspect", "16:9", "--impl", "software", "--quiet", "-y"]
    elif contender == "x264_direct":
        argv = [os.path.join(env.build, "bin", "x264_direct"), "-i", src, "-o", output, "--size", case.size,
                "--fps", str(FPS), "--format", case.fmt, "--frames", str(env.frames), "--preset", preset,
                "--profile", "high"]
        if tune:
            argv += ["--tune", tune]
        for k, v in params:
            argv += ["--param", f"{k}={v}"]
    elif contender == "ffmpeg":
        pix_in = "yuyv422" if case.fmt == "yuy2" else "nv12"
        # From YUY2 a user asks for 4:2:0 and swscale converts; NV12 goes in as it is.
        pix_out = "yuv420p" if case.fmt == "yuy2" else "nv12"
        argv = [env.ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo",
                "-pix_fmt", pix_in, "-s", case.size, "-framerate", str(FPS), "-i", src,
                "-frames:v", str(env.frames), "-pix_fmt", pix_out, "-c:v", "libx264", "-preset", preset,
                "-profile:v", "high"]
        if tune:
            argv += ["-tune", tune]
        argv += ["-threads", str(runtime_threads(case)[1])]
        argv += ["-x264-params", ":".join(f"{k}={v}" for k, v in params if k != "threads")]
        argv += ["-f", "h264", output]
    elif contender == "x264cli":
        if case.fmt != "nv12":
            return None  # the x264 command line reads planar input only
        argv = [env.x264, "--quiet", "--no-progress", "--demuxer", "raw", "--input-csp", "nv12",
                "--input-res", case.size, "--fps", str(FPS), "--frames", str(env.frames),
                "--preset", preset, "--profile", "high"]
        if tune:
            argv += ["--tune", tune]
        for k, v in params:
            if k == "mbtree" and v == 0:
                argv.append("--no-mbtree")
            elif k == "sliced-threads":
                argv.append("--sliced-threads" if v else "--no-sliced-threads")
            else:
                argv += [f"--{k}", str(v)]
        argv += ["-o", output, src]
    else:
        raise ValueError(contender)
    if CORES[case.cores]:
        argv = ["taskset", "-c", CORES[case.cores]] + argv
    del w, h
    return argv


def library_env(build):
    """The environment for the runs: the build's libraries found first."""
    run_env = dict(os.environ)
    run_env["LD_LIBRARY_PATH"] = os.path.join(build, "lib") + (
        ":" + run_env["LD_LIBRARY_PATH"] if run_env.get("LD_LIBRARY_PATH") else "")
    return run_env


def run_measured(argv, env_vars=None, keep_stdout=True):
    """Runs argv to its end: wall seconds, its resource usage, exit code and
    what it printed (standard output, unless dropped, then standard error)."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE if keep_stdout else subprocess.DEVNULL,
                            stderr=subprocess.PIPE, env=env_vars)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    out = proc.stdout.read().decode(errors="replace") if keep_stdout else ""
    err = proc.stderr.read().decode(errors="replace")
    return wall, usage, os.waitstatus_to_exitcode(status), out + err


def run_timed(argv, env_vars):
    wall, usage, rc, text = run_measured(argv, env_vars)
    return wall, usage.ru_utime + usage.ru_stime, rc, text


def x264_options(path):
    """The settings string libx264 writes into its own SEI message."""
    with open(path, "rb") as f:
        head = f.read(1 << 16)
    m = re.search(rb"options: ([ -~]+)", head)
    return m.group(1).decode() if m else ""


def quality(env, case, output):
    """PSNR (Y and average) and SSIM of the decoded output against the input.

    The reference is the NV12 file of the same source: it carries the very
    luma of the YUY2 file, so the luma figures are exact for both layouts."""
    ref = env.input(case, "nv12")
    # Decoded to raw first: two raw inputs carry identical frame-count time
    # stamps, where the elementary stream's would let the filters pair
    # pictures wrongly around B frames.
    decode = subprocess.Popen([env.ffmpeg, "-nostdin", "-v", "error", "-i", output, "-f", "rawvideo",
                               "-pix_fmt", "yuv420p", "-"], stdout=subprocess.PIPE)
    graph = "[1:v]format=yuv420p,split[b0][b1];[0:v]split[a0][a1];[a0][b0]psnr=shortest=1;[a1][b1]ssim=shortest=1"
    argv = [env.ffmpeg, "-nostdin", "-hide_banner", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", case.size,
            "-framerate", str(FPS), "-i", "-", "-f", "rawvideo", "-pix_fmt", "nv12", "-s", case.size,
            "-framerate", str(FPS), "-i", ref, "-frames:v", str(env.frames), "-lavfi", graph, "-f", "null", "-"]
    res = subprocess.run(argv, stdin=decode.stdout, capture_output=True, text=True)
    decode.stdout.close()
    decode.wait()
    text = res.stderr
    q = {}
    m = re.search(r"PSNR y:([\d.inf]+) u:([\d.inf]+) v:([\d.inf]+) average:([\d.inf]+)", text)
    if m:
        q["psnr_y"], q["psnr_avg"] = float(m.group(1)), float(m.group(4))
    m = re.search(r"SSIM Y:([\d.]+) .*All:([\d.]+)", text)
    if m:
        q["ssim_y"], q["ssim_all"] = float(m.group(1)), float(m.group(2))
    probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                            "-show_entries", "stream=nb_read_frames,level,profile", "-of", "json", output],
                           capture_output=True, text=True)
    try:
        st = json.loads(probe.stdout)["streams"][0]
        q["decoded_frames"] = int(st.get("nb_read_frames", 0))
        q["level"] = st.get("level")
        q["profile"] = st.get("profile")
    except (ValueError, KeyError, IndexError):
        q["decoded_frames"] = 0
    return q


def measure(env, cases, reps, log):
    run_env = library_env(env.build)
    os.makedirs(env.out, exist_ok=True)
    rng = random.Random(8)
    for case in cases:
        entry = env.results.setdefault(case.key, {"case": case.__dict__, "contenders": {}})
        jobs = [c for c in CONTENDERS if command(env, c, case, "x") is not None]
        for c in jobs:
            entry["contenders"].setdefault(c, {"wall": [], "cpu": [], "failures": 0})
        log(f"case {case.key}: {', '.join(jobs)} x {reps}")
        # Each round runs every contender once, in a fresh order, so that a
        # slow phase of the machine falls on all of them alike.
        for rep in range(reps):
            order = jobs[:]
            rng.shuffle(order)
            for c in order:
                output = os.path.join(env.out, f"{case.key.replace('/', '_')}_{c}.h264")
                argv = command(env, c, case, output)
                wall, cpu, rc, text = run_timed(argv, run_env)
                rec = entry["contenders"][c]
                if rc != 0:
                    rec["failures"] += 1
                    rec["error"] = text[-2000:]
                    rec["command"] = " ".join(argv)
                    log(f"  {c}: exit {rc}: {text.strip()[-300:]}")
                    continue
                rec["wall"].append(wall)
                rec["cpu"].append(cpu)
                rec["command"] = " ".join(argv)
                if rep == 0:
                    rec["bytes"] = os.path.getsize(output)
                    rec["x264_options"] = x264_options(output)
                    rec.update(quality(env, case, output))
        for c in jobs:
            rec = entry["contenders"][c]
            if rec["wall"]:
                med = statistics.median(rec["wall"])
                rec["fps"] = env.frames / med
                rec["spread_pct"] = 100.0 * (max(rec["wall"]) - min(rec["wall"])) / med
                rec["cpu_s_per_frame"] = statistics.median(rec["cpu"]) / env.frames
                rec["kbps"] = rec.get("bytes", 0) * 8 / 1000.0 / (env.frames / FPS)
                log(f"  {c:12s} {rec['fps']:8.1f} fps  spread {rec['spread_pct']:4.1f}%  "
                    f"PSNR-Y {rec.get('psnr_y', 0):.2f}  {rec['kbps']:.0f} kbit/s")
        env.results["_meta"] = {"frames": env.frames, "reps": reps}
        yield case


def option_diff(a, b):
    """Settings of libx264 that differ between two outputs (threads aside)."""
    def parse(s):
        return dict(kv.split("=", 1) for kv in s.split() if "=" in kv)
    pa, pb = parse(a), parse(b)
    skip = {"threads", "lookahead_threads", "sliced_threads"}
    return sorted(k for k in set(pa) | set(pb) if k not in skip and pa.get(k) != pb.get(k))


def render(results, title_frames):
    lines = []
    groups = {}
    for key, entry in results.items():
        if key.startswith("_"):
            continue
        case = entry["case"]
        groups.setdefault((case["cores"], case["speed"], case["bframes"]), []).append(entry)
    order = {"all": 0, "2cores": 1, "1thread": 2}
    speeds = {"speed": 0, "balanced": 1, "quality": 2}
    for (cores, speed, bframes), entries in sorted(groups.items(),
                                                   key=lambda g: (order[g[0][0]], speeds[g[0][1]], g[0][2])):
        preset, tune = PRESETS[speed]
        threads = {"all": "all cores", "2cores": "2 cores",
                   "1thread": "1 core, threads=1"}[cores]
        lines.append(f"#### --speed {speed} (x264 {preset}{'/' + tune if tune else ''}), "
                     f"{bframes} B frames, {threads}")
        lines.append("")
        lines.append("| input | contender | fps | spread | vs Kestrel | CPU ms/frame | kbit/s | PSNR-Y | PSNR avg | SSIM |")
        lines.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
        for entry in sorted(entries, key=lambda e: (e["case"]["source"], e["case"]["size"], e["case"]["fmt"])):
            case = entry["case"]
            cons = entry["contenders"]
            kfps = cons.get("kestrel", {}).get("fps")
            name = f"{case['source']} {case['size']} {case['fmt'].upper()}"
            for c in CONTENDERS:
                rec = cons.get(c)
                if not rec:
                    continue
                if "fps" not in rec:
                    lines.append(f"| {name} | {LABELS[c]} | failed | | | | | | | |")
                    continue
                ratio = f"{rec['fps'] / kfps:.2f}" if kfps else "-"
                lines.append(
                    f"| {name} | {LABELS[c]} | {rec['fps']:.1f} | {rec['spread_pct']:.1f}% | {ratio} | "
                    f"{1000 * rec['cpu_s_per_frame']:.1f} | {rec['kbps']:.0f} | {rec.get('psnr_y', 0):.2f} | {rec.get('psnr_avg', 0):.2f} | "
                    f"{rec.get('ssim_all', 0):.4f} |")
                name = ""
        lines.append("")
    # Settings check: libx264 records what it was given in the stream.
    notes = []
    for key, entry in results.items():
        if key.startswith("_"):
            continue
        cons = entry["contenders"]
        ref = cons.get("x264_direct", {}).get("x264_options")
        for c, rec in cons.items():
            if c == "x264_direct" or not ref or not rec.get("x264_options"):
                continue
            diff = option_diff(ref, rec["x264_options"])
            if diff:
                notes.append(f"- {key}: {LABELS[c]} differs from x264_direct in {', '.join(diff)}")
    if notes:
        lines.append("Settings that libx264 recorded differently from x264_direct:")
        lines.append("")
        lines += notes
        lines.append("")
    return "\n".join(lines)


# The goals as docs/PERFORMANCE.md states them: at least as fast as each
# contender (ratio 1.0, no tolerance), PSNR-Y within 0.02 dB of libx264 fed
# directly.
TARGET_SPEED_RATIO = 1.0
TARGET_PSNR_Y_DB = 0.02


def targets(results):
    """The stated goals on YUY2 1920x1080, fastest setting."""
    out = []
    for key, entry in results.items():
        if key.startswith("_"):
            continue
        case = entry["case"]
        if not (case["fmt"] == "yuy2" and case["size"] == "1920x1080" and case["speed"] == "speed"):
            continue
        cons = entry["contenders"]
        k = cons.get("kestrel", {})
        if "fps" not in k:
            continue
        f, d = cons.get("ffmpeg", {}), cons.get("x264_direct", {})
        parts = [f"{key}:"]
        if "fps" in f:
            r = k["fps"] / f["fps"]
            parts.append(f"vs ffmpeg {r:.3f}x ({'met' if r >= TARGET_SPEED_RATIO else 'MISSED'})")
        if "fps" in d:
            r = k["fps"] / d["fps"]
            parts.append(f"vs libx264 API {r:.3f}x ({'met' if r >= TARGET_SPEED_RATIO else 'MISSED'})")
        if "psnr_y" in k and "psnr_y" in d:
            dp = k["psnr_y"] - d["psnr_y"]
            parts.append(f"PSNR-Y {dp:+.3f} dB ({'met' if abs(dp) <= TARGET_PSNR_Y_DB else 'MISSED'})")
        out.append(" ".join(parts))
    return out


def plan(mode):
    cases = []
    if mode == "quick":
        for cores in ("all", "1thread"):
            cases.append(Case("testsrc2", "1920x1080", "yuy2", "speed", cores))
        cases.append(Case("testsrc2", "1920x1080", "nv12", "speed", "all"))
        cases.append(Case("testsrc2", "1280x720", "yuy2", "speed", "all"))
        return cases
    for source in ("testsrc2", "mandelbrot"):
        for size in ("1280x720", "1920x1080"):
            for fmt in ("yuy2", "nv12"):
                cases.append(Case(source, size, fmt, "speed", "all"))
    for source, size in (("testsrc2", "1920x1080"), ("mandelbrot", "1920x1080"), ("testsrc2", "1280x720")):
        cases.append(Case(source, size, "yuy2", "speed", "1thread"))
    cases.append(Case("testsrc2", "1920x1080", "yuy2", "speed", "2cores"))
    cases.append(Case("testsrc2", "1920x1080", "yuy2", "speed", "all", bframes=0))
    for speed in ("balanced", "quality"):
        for cores in ("all", "1thread"):
            cases.append(Case("testsrc2", "1920x1080", "yuy2", speed, cores))
    return cases


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--cache", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--mode", choices=["quick", "full"], default="quick")
    ap.add_argument("--frames", type=int)
    ap.add_argument("--stored-frames", type=int, default=300)
    ap.add_argument("--reps", type=int)
    ap.add_argument("--json", required=True, help="results file (rewritten after every case)")
    ap.add_argument("--markdown", required=True)
    ap.add_argument("--only", help="run only cases whose key contains one of these texts (comma-separated)")
    args = ap.parse_args()

    frames = args.frames or (100 if args.mode == "quick" else 300)
    reps = args.reps or (3 if args.mode == "quick" else 5)
    env = Env(args.build, args.cache, args.out, frames, args.stored_frames)
    cases = plan(args.mode)
    if args.only:
        cases = [c for c in cases if any(t in c.key for t in args.only.split(","))]

    def log(msg):
        print(msg, file=sys.stderr, flush=True)

    def save():
        with open(args.json, "w") as f:
            json.dump(env.results, f, indent=1)
        with open(args.markdown, "w") as f:
            f.write(f"Frames per run: {frames}, runs per contender: {reps}, interleaved.\n\n")
            f.write(render(env.results, frames))
            t = targets(env.results)
            if t:
                f.write("\nTargets:\n\n" + "\n".join("- " + x for x in t) + "\n")

    for _ in measure(env, cases, reps, log):
        save()
    save()
    for t in targets(env.results):
        log(t)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Runs kestrel-encode the way a person does and checks what comes out with
ffprobe and ffmpeg (libavcodec): real library, real dispatcher, real runtime.

    tool_e2e.py --tool BIN [--host BIN --library SO] CASE
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

W, H, FRAMES = 320, 240, 30


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def ffmpeg_source(pix_fmt, fmt="yuv4mpegpipe", rate=30, frames=FRAMES):
    """testsrc2 as Y4M (or raw) bytes."""
    cmd = ["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"testsrc2=size={W}x{H}:rate={rate}",
           "-frames:v", str(frames), "-pix_fmt", pix_fmt, "-f", fmt, "-"]
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE).stdout


def probe(path):
    """Stream facts and the number of frames libavcodec decodes."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,profile,width,height,r_frame_rate,nb_read_frames", "-of", "json", path],
        check=True, stdout=subprocess.PIPE).stdout
    streams = json.loads(out)["streams"]
    check(len(streams) == 1, f"{path}: expected one video stream, ffprobe says {out!r}")
    return streams[0]


def decode_errors(path):
    """What the decoder complains about when it reads the whole stream."""
    r = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return r.returncode, r.stderr.strip()


def psnr(encoded, reference):
    """Per-plane PSNR of the decoded stream against the reference, frame by
    frame in order (raw H.264 carries no time stamps to match frames by)."""
    dec, ref = encoded + ".yuv", encoded + ".ref.yuv"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", encoded, "-fps_mode", "passthrough", "-f", "rawvideo",
                    "-pix_fmt", "yuv420p", dec], check=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", reference, "-f", "rawvideo", "-pix_fmt", "yuv420p", ref],
                   check=True)
    check(os.path.getsize(dec) == os.path.getsize(ref), "decoded and reference frame counts differ")
    raw = ["-f", "rawvideo", "-s", f"{W}x{H}", "-pix_fmt", "yuv420p", "-i"]
    r = subprocess.run(["ffmpeg", "-v", "info"] + raw + [dec] + raw + [ref] + ["-lavfi", "psnr", "-f", "null", "-"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    m = re.search(r"PSNR y:([\d.inf]+) u:([\d.inf]+) v:([\d.inf]+)", r.stderr)
    check(m, f"no PSNR from ffmpeg: {r.stderr[-500:]}")
    return [float(x) for x in m.groups()]


def run_tool(args, tool, stdin=None, expect=0):
    r = subprocess.run([tool] + args, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    err = r.stderr.decode(errors="replace")
    check(r.returncode == expect,
          f"kestrel-encode {' '.join(args)}: exit {r.returncode}, expected {expect}\n{err}")
    return r.stdout, err


def check_stream(path, frames=FRAMES, rate="30/1"):
    s = probe(path)
    check(s["codec_name"] == "h264", f"codec {s['codec_name']}")
    check((s["width"], s["height"]) == (W, H), f"size {s['width']}x{s['height']}")
    check(int(s["nb_read_frames"]) == frames, f"decoded {s['nb_read_frames']} frames, expected {frames}")
    if rate:
        check(s["r_frame_rate"] == rate, f"frame rate {s['r_frame_rate']}, expected {rate}")
    code, errors = decode_errors(path)
    check(code == 0 and not errors, f"decoder complains: {errors}")
    return s


def no_leftovers(directory, name):
    left = [f for f in os.listdir(directory) if f.startswith(name)]
    check(not left, f"files left behind: {left}")


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


# --- cases -----------------------------------------------------------------

def case_y4m_pipe(a, tmp):
    """ffmpeg | kestrel-encode -i - -o FILE, 4:2:0 (to NV12) and 4:2:2 (to YUY2)."""
    for pix_fmt in ("yuv420p", "yuv422p"):
        y4m = ffmpeg_source(pix_fmt)
        ref = write(os.path.join(tmp, f"ref-{pix_fmt}.y4m"), y4m)
        out = os.path.join(tmp, f"pipe-{pix_fmt}.h264")
        stats = os.path.join(tmp, f"pipe-{pix_fmt}.json")
        _, err = run_tool(["-i", "-", "-o", out, "--bitrate", "2000", "--maxrate", "3000", "--stats-json",
                           stats], a.tool, stdin=y4m)
        check("frames out:  30" in err, f"summary missing: {err}")
        check_stream(out)
        # Chroma taken from the wrong plane or paired wrongly shows up here
        # long before it shows up in a frame count.
        y, u, v = psnr(out, ref)
        check(min(y, u, v) > 35, f"{pix_fmt}: PSNR y {y} u {u} v {v}")

        with open(stats) as f:
            st = json.load(f)
        check(st["framesIn"] == FRAMES and st["framesOut"] == FRAMES, f"stats counts {st}")
        check(st["bytes"] == os.path.getsize(out), "stats bytes differ from the file size")
        check(sum(fr["size"] for fr in st["frames"]) == st["bytes"], "per-frame sizes do not add up")
        check(sorted(fr["userValue"] for fr in st["frames"]) == list(range(FRAMES)), "user values lost")
        # 30 fps in 100 ns units: each frame carries the stamp of its own index.
        for fr in st["frames"]:
            check(fr["timeStamp"] == (fr["userValue"] * 10000000 + 15) // 30,
                  f"time stamp {fr['timeStamp']} for frame {fr['userValue']}")
        check((st["width"], st["height"], st["frameRate"]) == (W, H, 3000), "stats format")
        no_leftovers(tmp, os.path.basename(out) + ".partial")


def case_y4m_header(a, tmp):
    """Frame rate from the header; profiles from the options."""
    y4m = ffmpeg_source("yuv420p", rate="30000/1001", frames=10)
    for options, profiles, idc in ((["--profile", "baseline"], ("Baseline", "Constrained Baseline"), 66),
                                   (["--profile", "main"], ("Main",), 77)):
        out = os.path.join(tmp, "hdr.h264")
        stats = os.path.join(tmp, "hdr.json")
        run_tool(["-i", "-", "-o", out, "--stats-json", stats, "--bframes", "2"] + options, a.tool, stdin=y4m)
        s = check_stream(out, frames=10, rate=None)
        check(s["profile"] in profiles, f"{options}: profile {s['profile']}")
        with open(stats) as f:
            st = json.load(f)
        check(st["frameRate"] == 2997, f"frame rate x100 {st['frameRate']}")
        check(st["settings"]["profile"] == idc, f"settings {st['settings']}")
        if idc == 66:
            check(st["settings"]["bFrames"] == 0, "baseline kept its B frames")


def case_options(a, tmp):
    """Options reach the stream: field order, aspect (from --aspect and from
    the Y4M header's pixel aspect), B frames."""
    fields = "field_order,sample_aspect_ratio,display_aspect_ratio,has_b_frames"
    cases = [
        (["--interlace", "tff"], {"field_order": "tt"}),
        (["--interlace", "bff"], {"field_order": "bb"}),
        (["--aspect", "16:9"], {"display_aspect_ratio": "16:9", "sample_aspect_ratio": "4:3"}),
        (["--bframes", "0"], {"has_b_frames": 0, "field_order": "progressive"}),
        # Where no hardware encoder was found, automatic encodes in software.
        (["--impl", "auto"], {"field_order": "progressive"}),
        (["--impl", "software"], {"field_order": "progressive"}),
    ]
    out = os.path.join(tmp, "opt.h264")
    for options, expected in cases:
        run_tool(["-o", out, "--size", f"{W}x{H}", "--frames", "10", "--quiet"] + options, a.tool)
        got = subprocess.run(["ffprobe", "-v", "error", "-show_entries", f"stream={fields}", "-of", "json", out],
                             check=True, stdout=subprocess.PIPE).stdout
        stream = json.loads(got)["streams"][0]
        for key, value in expected.items():
            check(stream.get(key) == value, f"{options}: {key} {stream.get(key)}, expected {value}")
    # A pixel aspect of 4:3 on a 4:3 picture shows at 16:9.
    y4m = ffmpeg_source("yuv420p", frames=5).replace(b" A1:1 ", b" A4:3 ", 1)
    run_tool(["-i", "-", "-o", out, "--quiet"], a.tool, stdin=y4m)
    stream = json.loads(subprocess.run(["ffprobe", "-v", "error", "-show_entries", f"stream={fields}", "-of", "json",
                                        out], check=True, stdout=subprocess.PIPE).stdout)["streams"][0]
    check(stream["display_aspect_ratio"] == "16:9", f"Y4M A4:3: display aspect {stream['display_aspect_ratio']}")


def case_raw(a, tmp):
    """Raw NV12 and YUY2 frames with --size and --fps, from a file."""
    ref = write(os.path.join(tmp, "ref.y4m"), ffmpeg_source("yuv420p", rate=25))
    for pix_fmt, fmt in (("nv12", "nv12"), ("yuyv422", "yuy2")):
        raw = write(os.path.join(tmp, f"in.{fmt}"), ffmpeg_source(pix_fmt, fmt="rawvideo", rate=25))
        out = os.path.join(tmp, f"raw-{fmt}.h264")
        run_tool(["-i", raw, "-o", out, "--size", f"{W}x{H}", "--fps", "25", "--format", fmt, "--bitrate",
                  "2000", "--maxrate", "3000", "--quiet"], a.tool)
        check_stream(out, rate="25/1")
        y, u, v = psnr(out, ref)
        check(min(y, u, v) > 35, f"{fmt}: PSNR y {y} u {u} v {v}")
    # --frames stops early; the pattern needs no input at all.
    out = os.path.join(tmp, "pattern.h264")
    run_tool(["-o", out, "--size", f"{W}x{H}", "--frames", "12"], a.tool)
    check_stream(out, frames=12)


def case_stdout(a, tmp):
    """-o -: the stream owns standard output. The library's failure trace,
    forced by a runtime that refuses Direct3D 9 under --memory video (the
    tool then carries on from system memory), must land on standard error
    while the stream stays whole."""
    y4m = ffmpeg_source("yuv420p")
    env = dict(os.environ, LD_PRELOAD=a.no_d3d,
               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
    r = subprocess.run([a.tool, "-i", "-", "-o", "-", "--memory", "video"], input=y4m, env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    stream, err = r.stdout, r.stderr.decode(errors="replace")
    check(r.returncode == 0, f"exit {r.returncode}: {err}")
    check("Return on error: .\\IntelKestrel" in err, f"no failure trace was forced; stderr: {err}")
    check("using system memory" in err, f"no fallback reported: {err}")
    check(b"Return on error" not in stream, "the failure trace went into the stream")
    check(stream.startswith(b"\x00\x00\x00\x01") or stream.startswith(b"\x00\x00\x01"),
          f"stream starts with {stream[:8]!r}")
    check_stream(write(os.path.join(tmp, "stdout.h264"), stream))
    # Without the forced failure video memory works here, and the stream is
    # the same picture count.
    stream, err = run_tool(["-i", "-", "-o", "-", "--memory", "video", "--quiet"], a.tool, stdin=y4m)
    check_stream(write(os.path.join(tmp, "stdout-video.h264"), stream))


def case_refused(a, tmp):
    """Values refused by the library or the tool: option, value and what is
    accepted, exit 2, and nothing written."""
    cases = [
        (["--bframes", "13"], "--bframes 13", "1 to 12"),
        (["--gop", "5", "--bframes", "5"], "--bframes 5", "the GOP size is 5"),
        (["--refs", "1"], "--refs 1", "0 or 2 to 16"),
        (["--gop", "464"], "--gop 464", "0 to 463"),
        (["--level", "5.3"], "--level 5.3", "5.0-5.2"),
        (["--bitrate", "40"], "--bitrate 40", "41 to 65535"),
        (["--maxrate", "65536"], "--maxrate 65536", "41 to 65535"),
        (["--impl", "hardware"], "--impl hardware", "no hardware encoder was found"),
        (["--profile", "high"], "--profile high", "baseline, main, extended or unrestricted"),
        (["--rc", "abr"], "--rc abr", "vbr or cbr"),
        (["--aspect", "16x9"], "--aspect 16x9", "W:H"),
        (["--size", "3010x240"], "3010x240", "8 to 3008"),
        (["--fps", "173"], "173.00 fps", "at most 172 fps"),
    ]
    out = os.path.join(tmp, "refused.h264")
    for options, named, accepted in cases:
        _, err = run_tool(["-o", out, "--frames", "3", "--size", f"{W}x{H}"] + options, a.tool, expect=2)
        check(named in err and accepted in err, f"{options}: message lacks '{named}' / '{accepted}': {err}")
        no_leftovers(tmp, "refused.h264")
    # Command-line mistakes are usage errors too.
    for options in (["--frames", "3"], ["-o", out, "--size", "320"], ["-o", out, "--bogus"], ["-o", out, "--frames", "0"],
                    ["-o", out, "-i", os.path.join(tmp, "missing.yuv"), "--size", "8x8", "--fps", "1"]):
        run_tool(options, a.tool, expect=2)
        no_leftovers(tmp, "refused.h264")


def case_failure_leaves_no_file(a, tmp):
    """A stream cut inside a frame fails with 1 and leaves no finished-looking file."""
    y4m = ffmpeg_source("yuv420p")
    out = os.path.join(tmp, "cut.h264")
    _, err = run_tool(["-i", "-", "-o", out], a.tool, stdin=y4m[:len(y4m) - 1000], expect=1)
    check("ends inside frame 29" in err, f"message: {err}")
    no_leftovers(tmp, "cut.h264")
    # Interrupted half way: the temporary file goes too.
    import signal
    import time
    proc = subprocess.Popen([a.tool, "-o", out, "--size", "640x480", "--frames", "100000", "--quiet"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.time() + 60
    while not any(f.startswith("cut.h264.partial") for f in os.listdir(tmp)) and time.time() < deadline:
        time.sleep(0.05)
    time.sleep(0.3)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=60)
    check(proc.returncode == 1 and b"interrupted" in err, f"interrupt: exit {proc.returncode}: {err!r}")
    no_leftovers(tmp, "cut.h264")
    # A library that cannot be loaded is an encoding failure, not a crash.
    run_tool(["-o", out, "--frames", "2", "--library", os.path.join(tmp, "nothing.so")], a.tool, expect=1)
    no_leftovers(tmp, "cut.h264")


def case_shortfall(a, tmp):
    """Every frame submitted must come back: a library that loses one, keeps
    refusing one or fails its Flush makes the run fail with 1 and no file."""
    out = os.path.join(tmp, "short.h264")
    base = [a.tool, "--library", a.lossy, "-o", out, "--size", f"{W}x{H}", "--frames", "20", "--stats-json",
            os.path.join(tmp, "short.json")]
    for mode, message in (("lose", "19 of 20 frames came back"), ("refuse", "1 refused by the encoder"),
                          ("flush-error", "Flush failed with status -17")):
        r = subprocess.run(base, env=dict(os.environ, KESTREL_LOSSY_MODE=mode), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
        check(r.returncode == 1, f"{mode}: exit {r.returncode}: {r.stderr}")
        check(message in r.stderr, f"{mode}: message: {r.stderr}")
        no_leftovers(tmp, "short")
    # The same library behaving gives a complete run.
    r = subprocess.run(base, env=dict(os.environ, KESTREL_LOSSY_MODE=""), stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True)
    check(r.returncode == 0 and os.path.getsize(out) == 20 * 6, f"well-behaved run: {r.returncode} {r.stderr}")


def case_progress(a, tmp):
    """The progress line goes to standard error only when it is a terminal,
    and --quiet silences it; the summary comes either way."""
    import pty
    out = os.path.join(tmp, "progress.h264")
    base = ["-o", out, "--size", f"{W}x{H}", "--frames", "10"]
    for extra, expect_progress in (([], True), (["--quiet"], False)):
        master, slave = pty.openpty()
        r = subprocess.run([a.tool] + base + extra, stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        text = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            text += chunk
        os.close(master)
        text = text.decode(errors="replace")
        check(r.returncode == 0, f"{extra}: exit {r.returncode}: {text}")
        shown = "frame 1/10" in text and "elapsed" in text and "left" in text
        check(shown == expect_progress, f"{extra}: progress shown {shown}: {text!r}")
        check("frames out:  10" in text, f"{extra}: no summary: {text!r}")
    _, err = run_tool(base, a.tool)
    check("elapsed" not in err and "\r" not in err, f"progress on a pipe: {err!r}")


def case_minimal_host(a, tmp):
    """The README's host example encodes its 60 frames."""
    out = os.path.join(tmp, "minimal.h264")
    r = subprocess.run([a.host, out, a.library], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    check(r.returncode == 0, f"minimal_host exit {r.returncode}: {r.stdout}{r.stderr}")
    s = probe(out)
    check((s["width"], s["height"]) == (640, 480), f"size {s['width']}x{s['height']}")
    check(int(s["nb_read_frames"]) == 60, f"decoded {s['nb_read_frames']} frames")


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tool", required=True)
    p.add_argument("--host")
    p.add_argument("--library")
    p.add_argument("--no-d3d", help="preload that makes the runtime refuse Direct3D 9")
    p.add_argument("--lossy", help="a library that loses frames on purpose")
    p.add_argument("case", choices=sorted(CASES))
    a = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="kestrel-tool-") as tmp:
        try:
            CASES[a.case](a, tmp)
        except Failure as e:
            print(f"FAIL {a.case}: {e}", file=sys.stderr)
            return 1
    print(f"ok {a.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

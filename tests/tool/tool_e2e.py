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
        run_tool(["-y", "-i", "-", "-o", out, "--stats-json", stats, "--bframes", "2"] + options, a.tool, stdin=y4m)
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
        run_tool(["-y", "--pattern", "-o", out, "--size", f"{W}x{H}", "--frames", "10", "--quiet"] + options, a.tool)
        got = subprocess.run(["ffprobe", "-v", "error", "-show_entries", f"stream={fields}", "-of", "json", out],
                             check=True, stdout=subprocess.PIPE).stdout
        stream = json.loads(got)["streams"][0]
        for key, value in expected.items():
            check(stream.get(key) == value, f"{options}: {key} {stream.get(key)}, expected {value}")
    # A pixel aspect of 4:3 on a 4:3 picture shows at 16:9.
    y4m = ffmpeg_source("yuv420p", frames=5).replace(b" A1:1 ", b" A4:3 ", 1)
    run_tool(["-y", "-i", "-", "-o", out, "--quiet"], a.tool, stdin=y4m)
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
    run_tool(["--pattern", "-o", out, "--size", f"{W}x{H}", "--frames", "12"], a.tool)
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
    # Standard output by its other name keeps the trace out as well.
    r = subprocess.run([a.tool, "-i", "-", "-o", "/dev/stdout", "--memory", "video", "--container", "mkv"],
                       input=y4m, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    err = r.stderr.decode(errors="replace")
    check(r.returncode == 0 and "Return on error" in err, f"-o /dev/stdout: exit {r.returncode}: {err}")
    check(b"Return on error" not in r.stdout, "-o /dev/stdout: the failure trace went into the stream")
    check_stream(write(os.path.join(tmp, "devstdout.mkv"), r.stdout))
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
        (["--profile", "higher"], "--profile higher", "baseline, main, extended, unrestricted or high"),
        (["--rc", "abr"], "--rc abr", "vbr, cbr or crf"),
        (["--aspect", "16x9"], "--aspect 16x9", "W:H"),
        (["--size", "3010x240"], "3010x240", "8 to 3008"),
        (["--fps", "173"], "--fps 173", "at most 172"),
    ]
    out = os.path.join(tmp, "refused.h264")
    for options, named, accepted in cases:
        _, err = run_tool(["--pattern", "-o", out, "--frames", "3", "--size", f"{W}x{H}"] + options, a.tool, expect=2)
        check(named in err and accepted in err, f"{options}: message lacks '{named}' / '{accepted}': {err}")
        no_leftovers(tmp, "refused.h264")
    # Command-line mistakes are usage errors too.
    for options in (["--frames", "3"], ["-o", out, "--size", "320"], ["-o", out, "--bogus"], ["-o", out, "--frames", "0"],
                    ["-o", out, "-i", os.path.join(tmp, "missing.yuv"), "--size", "8x8", "--fps", "1"]):
        run_tool(options, a.tool, expect=2)
        no_leftovers(tmp, "refused.h264")


def case_failure_before_first_frame(a, tmp):
    """A run that fails before its first frame removes the file it created
    and leaves an existing one alone; every output is opened at the start,
    so a bad statistics path fails before anything is encoded."""
    out = os.path.join(tmp, "early.h264")
    for options in (["--library", os.path.join(tmp, "nothing.so"), "--frames", "2"],
                    ["--stats-json", os.path.join(tmp, "no", "such", "folder.json"), "--frames", "2"],
                    ["--bframes", "13", "--frames", "2"]):
        r = subprocess.run([a.tool, "--pattern", "-o", out] + options, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True)
        check(r.returncode in (1, 2), f"{options}: exit {r.returncode}: {r.stderr}")
        no_leftovers(tmp, "early")
    _, err = run_tool(["--pattern", "-o", out, "--frames", "2", "--stats-json", os.path.join(tmp, "no", "x.json")], a.tool,
                      expect=2)
    check("--stats-json" in err and "frames out" not in err, f"bad statistics path: {err}")
    # An existing file under -y stays as it was when the run fails early.
    write(out, b"recorded")
    run_tool(["-y", "--pattern", "-o", out, "--frames", "2", "--library", os.path.join(tmp, "nothing.so")], a.tool,
             expect=1)
    check(open(out, "rb").read() == b"recorded", "a failed -y run emptied the existing file")


def case_outputs(a, tmp):
    """Output that never destroys: devices and FIFOs are written through,
    links keep pointing where they did, the input and the statistics file
    are never the output, and an existing file needs -y (-n: never)."""
    import stat
    import threading
    args = ["--pattern", "--size", f"{W}x{H}", "--frames", "10", "--quiet"]
    # A character device stays a device (private ones, like /dev/null and
    # /dev/full: the system's own are never touched). Making them needs
    # CAP_MKNOD; without it this part is skipped, and says so.
    dev, full = os.path.join(tmp, "null"), os.path.join(tmp, "full")
    if subprocess.run(["mknod", dev, "c", "1", "3"], stderr=subprocess.DEVNULL).returncode != 0:
        print("outputs: mknod not permitted here; the device checks are skipped")
    else:
        _, err = run_tool(["-o", dev] + args[:-1], a.tool)
        check(stat.S_ISCHR(os.lstat(dev).st_mode), "the device was replaced by a file")
        check("frames out:  10" in err, f"device run: {err}")
        # A device that is full reports it and stays a device.
        subprocess.run(["mknod", full, "c", "1", "7"], check=True)
        for container in ("h264", "mkv", "mp4"):
            _, err = run_tool(["-o", full, "--container", container] + args, a.tool, expect=1)
            check("No space left on device" in err, f"full device, {container}: {err}")
        check(stat.S_ISCHR(os.lstat(full).st_mode), "the full device was replaced by a file")
    # A FIFO feeds its reader the whole stream (Matroska, which cannot seek
    # back here).
    fifo = os.path.join(tmp, "pipe")
    os.mkfifo(fifo)
    got = {}

    def read_fifo():
        with open(fifo, "rb") as f:
            got["data"] = f.read()

    reader = threading.Thread(target=read_fifo, daemon=True)
    reader.start()
    run_tool(["-o", fifo, "--container", "mkv"] + args, a.tool)
    reader.join(60)
    check(stat.S_ISFIFO(os.lstat(fifo).st_mode), "the FIFO was replaced")
    check_stream(write(os.path.join(tmp, "fifo.mkv"), got.get("data", b"")), frames=10)
    # A link is written through to its target, and stays a link.
    target, link = os.path.join(tmp, "target.h264"), os.path.join(tmp, "link.h264")
    write(target, b"old")
    os.symlink(target, link)
    run_tool(["-o", link] + args, a.tool, expect=2)
    check(open(target, "rb").read() == b"old", "the link's target was written without -y")
    run_tool(["-y", "-o", link] + args, a.tool)
    check(os.path.islink(link) and os.readlink(link) == target, "the link was replaced")
    check_stream(target, frames=10)
    # The input is never the output, under any of its names, -y or not.
    y4m = write(os.path.join(tmp, "in.y4m"), ffmpeg_source("yuv420p", frames=5))
    os.symlink(y4m, os.path.join(tmp, "also.y4m"))
    os.link(y4m, os.path.join(tmp, "hard.y4m"))
    before = open(y4m, "rb").read()
    for name in ("in.y4m", "also.y4m", "hard.y4m", "./in.y4m"):
        _, err = run_tool(["-y", "-i", y4m, "-o", os.path.join(tmp, name), "--quiet"], a.tool, expect=2)
        check("same file as the input" in err, f"output {name}: {err}")
    # Standard output redirected onto the input.
    with open(y4m, "rb") as f:
        with open(os.path.join(tmp, "hard.y4m"), "r+b") as onto:
            r = subprocess.run([a.tool, "-y", "-i", "-", "-o", "-"], stdin=f, stdout=onto, stderr=subprocess.PIPE,
                               text=True)
    check(r.returncode == 2 and "same file as the input" in r.stderr, f"stdout onto the input: {r.returncode} {r.stderr}")
    check(open(y4m, "rb").read() == before, "the input was changed")
    # The statistics file is not the video, nor the input.
    out = os.path.join(tmp, "v.h264")
    _, err = run_tool(["-o", out, "--stats-json", out] + args, a.tool, expect=2)
    check("same file as the output" in err, f"stats = output: {err}")
    no_leftovers(tmp, "v.h264")
    _, err = run_tool(["-y", "-i", y4m, "-o", out, "--stats-json", y4m, "--quiet"], a.tool, expect=2)
    check("same file as the input" in err, f"stats = input: {err}")
    check(open(y4m, "rb").read() == before, "the input was changed")
    # An existing file: refused, refused under -n, replaced in place under -y.
    write(out, b"recorded")
    inode = os.stat(out).st_ino
    for flags in ([], ["-n"]):
        _, err = run_tool(flags + ["-o", out] + args, a.tool, expect=2)
        check("exists" in err and open(out, "rb").read() == b"recorded", f"{flags}: {err}")
    run_tool(["-y", "-o", out] + args, a.tool)
    check_stream(out, frames=10)
    check(os.stat(out).st_ino == inode, "-y replaced the file instead of writing it")
    run_tool(["-y", "-n", "-o", out] + args, a.tool, expect=2)
    # A read-only file is not written, even under -y.
    ro = write(os.path.join(tmp, "ro.h264"), b"keep")
    os.chmod(ro, 0o444)
    if os.geteuid() != 0:
        run_tool(["-y", "-o", ro] + args, a.tool, expect=2)
        check(open(ro, "rb").read() == b"keep", "a read-only file was replaced")


def stop_after(a, out, extra, frames, signals):
    """Feeds kestrel-encode a Y4M stream on standard input: `frames` whole
    frames and the start of one more, sends the signals once the tool is
    waiting for the rest of that one, and returns (exit, stderr).

    The pipe is made small, and a write into a pipe returns only once all
    but its capacity has been read. The tool reads a frame's bytes only
    after it has submitted the frame before, so when more than a capacity
    of the last frame has been written, every whole frame is submitted and
    the tool waits for the rest: exactly `frames` frames are in."""
    import fcntl
    y4m = ffmpeg_source("yuv420p", frames=frames + 1)
    frame = 6 + W * H * 3 // 2
    header = len(y4m) - (frames + 1) * frame
    with tempfile.TemporaryFile() as errors:
        proc = subprocess.Popen([a.tool, "-i", "-", "-o", out] + extra, stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=errors)
        capacity = fcntl.fcntl(proc.stdin.fileno(), fcntl.F_SETPIPE_SZ, 4096)
        check(capacity + 1 < frame, f"pipe capacity {capacity}")
        proc.stdin.write(y4m[:header + frames * frame + capacity + 1])
        proc.stdin.flush()
        for sig in signals:
            proc.send_signal(sig)
        try:
            proc.wait(timeout=60)  # standard input stays open: the producer is alive
        except subprocess.TimeoutExpired:
            proc.kill()
            raise Failure("the stop waited for the producer")
        proc.stdin.close()
        errors.seek(0)
        return proc.returncode, errors.read().decode(errors="replace")


def frames_out(err):
    m = re.search(r"frames out:\s+(\d+)", err)
    check(m, f"no summary: {err}")
    return int(m.group(1))


def case_interrupt(a, tmp):
    """Ctrl-C (or SIGTERM) keeps the recording: exit 0, the summary, and a
    file that decodes to every frame taken, trailer and all, even while the
    producer stalls in the middle of a frame. A second signal aborts at
    once."""
    import signal
    for ext, sig in (("h264", signal.SIGINT), ("mkv", signal.SIGINT), ("mp4", signal.SIGINT), ("ts", signal.SIGTERM)):
        out = os.path.join(tmp, f"stop.{ext}")
        stats = os.path.join(tmp, f"stop-{ext}.json")
        code, err = stop_after(a, out, ["--stats-json", stats], 40, [sig])
        check(code == 0, f".{ext}: exit {code}: {err}")
        check("stopped by" in err, f".{ext}: no stop message: {err}")
        check("warning" not in err, f".{ext}: a stop is no cut input: {err}")
        check(frames_out(err) == 40, f".{ext}: {frames_out(err)} of the 40 frames taken before the stop")
        check_stream(out, frames=40, rate=None)
        with open(stats) as f:
            st = json.load(f)
        check(st["interrupted"] and st["framesOut"] == 40, f".{ext}: stats {st['framesOut']} {st['interrupted']}")
    # Killed outright, a fragmented MP4 still plays up to its last whole
    # fragment (one per GOP of 30): of 120 frames taken, far more than one
    # GOP has come out of the encoder.
    out = os.path.join(tmp, "killed.mp4")
    code, err = stop_after(a, out, [], 120, [signal.SIGKILL])
    check(code == -signal.SIGKILL, f"SIGKILL: exit {code}")
    r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                        "stream=nb_read_frames", "-of", "csv=p=0", out], stdout=subprocess.PIPE, text=True)
    check(r.returncode == 0 and int(r.stdout.strip() or 0) >= 30, f"killed .mp4 plays {r.stdout!r} frames")
    # Two signals: the second does not wait for the drain; what was written
    # stays.
    out = os.path.join(tmp, "abort.h264")
    code, err = stop_after(a, out, [], 60, [signal.SIGINT, signal.SIGTERM])
    check(code in (128 + signal.SIGINT, 128 + signal.SIGTERM) and "aborted" in err, f"second signal: exit {code}: {err}")
    check(os.path.getsize(out) > 0, "the abort removed the recording")


def case_truncated(a, tmp):
    """Input that ends inside a frame: the whole frames are encoded, the
    cut one dropped with a warning naming the bytes, exit 0."""
    y4m = ffmpeg_source("yuv420p", frames=12)
    frame = 6 + W * H * 3 // 2
    header = len(y4m) - 12 * frame
    for cut, got in ((1000, frame - 1000), (frame - 3, 3)):
        out = os.path.join(tmp, f"cut{cut}.h264")
        _, err = run_tool(["-i", "-", "-o", out], a.tool, stdin=y4m[:len(y4m) - cut])
        check(f"warning: the input ends {got} bytes into frame 11 (of {frame})" in err, f"Y4M cut {cut}: {err}")
        check_stream(out, frames=11)
    check(header > 0, "no Y4M header")
    raw = ffmpeg_source("nv12", fmt="rawvideo", frames=12)
    path = write(os.path.join(tmp, "cut.nv12"), raw[:len(raw) - 100])
    out = os.path.join(tmp, "cut-raw.mkv")
    _, err = run_tool(["-i", path, "-o", out, "--size", f"{W}x{H}", "--fps", "30", "--format", "nv12"],
                      a.tool)
    check(f"ends {W * H * 3 // 2 - 100} bytes into frame 11" in err, f"raw cut: {err}")
    check_stream(out, frames=11)


def packets(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "packet=pts_time,dts_time,flags", "-of", "json", path], check=True,
                         stdout=subprocess.PIPE).stdout
    return json.loads(out)["packets"]


def stream_facts(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_streams",
                          "-show_format", "-show_data", "-of", "json", path], check=True, stdout=subprocess.PIPE).stdout
    j = json.loads(out)
    return j["streams"][0], j["format"]


def per_frame_psnr(encoded, reference, rate="30000/1001"):
    """Luma PSNR of every decoded frame against the source frame its time
    stamp names (both counted in frames from the first): a frame with the
    wrong stamp meets the wrong source frame and fails."""
    log = encoded + ".psnr"
    num, den = rate.split("/")
    index = f"settb={den}/{num},setpts=PTS-STARTPTS"
    graph = f"[0:v]{index}[a];[1:v]{index}[b];[a][b]psnr=stats_file={log}"
    subprocess.run(["ffmpeg", "-v", "error", "-i", encoded, "-i", reference, "-lavfi", graph, "-fps_mode",
                    "passthrough", "-f", "null", "-"], check=True)
    values = []
    for line in open(log):
        m = re.search(r"psnr_y:([\d.]+|inf)", line)
        check(m, f"psnr line {line!r}")
        values.append(float(m.group(1)))
    return values


def case_containers(a, tmp):
    """MP4, MOV, Matroska and MPEG-TS with B frames at 30000/1001: frame
    count, rate, duration, decode stamps, presentation stamps equal to the
    frames' own, the aspect, avcC, and every frame in its place."""
    n = 24
    src = write(os.path.join(tmp, "src.y4m"), ffmpeg_source("yuv420p", rate="30000/1001", frames=n))
    frame_s = 1001 / 30000
    for ext in ("mp4", "mov", "mkv", "ts"):
        out = os.path.join(tmp, f"c.{ext}")
        stats = os.path.join(tmp, f"c-{ext}.json")
        run_tool(["-i", src, "-o", out, "--bframes", "3", "--aspect", "16:9", "--bitrate", "2M", "--stats-json",
                  stats, "--quiet"], a.tool)
        st, fmt = stream_facts(out)
        check(st["codec_name"] == "h264" and int(st["nb_read_frames"]) == n, f".{ext}: {st.get('nb_read_frames')} frames")
        check(st["r_frame_rate"] == "30000/1001", f".{ext}: rate {st['r_frame_rate']}")
        check(st.get("display_aspect_ratio") == "16:9", f".{ext}: aspect {st.get('display_aspect_ratio')}")
        check(abs(float(fmt["duration"]) - n * frame_s) <= frame_s, f".{ext}: duration {fmt['duration']}")
        if ext in ("mp4", "mov", "mkv"):
            check(st.get("extradata", "").split(":", 1)[-1].strip().startswith("01"), f".{ext}: no avcC: {st.get('extradata')}")
        # Packets and delivered frames are both in decode order: each packet
        # carries the stamp its own frame was given.
        with open(stats) as f:
            stamps = [fr["timeStamp"] / 1e7 for fr in json.load(f)["frames"]]
        pk = packets(out)
        check(len(pk) == n, f".{ext}: {len(pk)} packets")
        pts = [float(p["pts_time"]) for p in pk]
        check(sorted(stamps) != stamps, f".{ext}: no reordering: the B frames are not exercised")
        # MPEG-TS cannot carry a negative decode stamp, so the muxer moves
        # the whole stream by the B-frame delay; elsewhere the stamps are
        # the frames' own, to the container's clock.
        shift = min(pts) - min(stamps) if ext == "ts" else 0
        tick = 0.0006 if ext == "mkv" else 0.0001
        bad = [(p, s) for p, s in zip(pts, stamps) if abs(p - shift - s) > tick]
        check(not bad, f".{ext}: presentation stamps differ from the frames' own: {bad[:3]}")
        if ext != "mkv":  # Matroska stores no decode stamps
            dts = [float(p["dts_time"]) for p in pk]
            check(all(x < y for x, y in zip(dts, dts[1:])), f".{ext}: decode stamps not increasing: {dts[:6]}")
            check(all(float(p["dts_time"]) <= float(p["pts_time"]) + 1e-9 for p in pk), f".{ext}: dts after pts")
        check(pk[0]["flags"].startswith("K"), f".{ext}: first packet not a key frame")
        code, errors = decode_errors(out)
        check(code == 0 and not errors, f".{ext}: decoder complains: {errors}")
        psnr_y = per_frame_psnr(out, src)
        check(len(psnr_y) == n and min(psnr_y) > 35, f".{ext}: per-frame PSNR {psnr_y}")
    # Standard output carries a container when asked.
    for word in ("ts", "mkv", "mp4"):
        stream, _ = run_tool(["-i", src, "-o", "-", "--container", word, "--bframes", "2", "--bitrate", "2M", "--quiet"],
                             a.tool)
        path = write(os.path.join(tmp, f"stdout.{word}"), stream)
        check(int(probe(path)["nb_read_frames"]) == n, f"stdout {word}")
        check(min(per_frame_psnr(path, src)) > 35, f"stdout {word}: PSNR")
    # --container wins over the extension.
    out = os.path.join(tmp, "named.h264")
    run_tool(["-i", src, "-o", out, "--container", "mkv", "--quiet"], a.tool)
    check(open(out, "rb").read(4) == b"\x1a\x45\xdf\xa3", "--container mkv did not write Matroska")


def stats_of(path):
    with open(path) as f:
        return json.load(f)


def case_defaults(a, tmp):
    """Defaults a capture user expects: the rate follows the picture, every
    value the library changes is reported, the statistics say what the
    stream carries, and --help shows every default."""
    out, stats = os.path.join(tmp, "d.h264"), os.path.join(tmp, "d.json")
    base = ["-y", "--pattern", "-o", out, "--stats-json", stats, "--frames", "3"]
    # 640x480 at 30: 640 x 480 x 30 / 10000 = 922 kbit/s, the maximum half as much again.
    _, err = run_tool(base + ["--size", "640x480"], a.tool)
    st = stats_of(stats)["settings"]
    check((st["targetKbps"], st["maxKbps"]) == (922, 1383), f"default rates {st['targetKbps']} {st['maxKbps']}")
    check("the library changed" not in err, f"nothing was changed, yet: {err}")
    # An explicit rate under the library's floor, B frames under Baseline:
    # each change is one line naming the option, the value asked and the
    # value in force.
    _, err = run_tool(base + ["--size", "1920x1080", "--fps", "30000/1001", "--bitrate", "300", "--maxrate", "400",
                              "--profile", "baseline", "--level", "4.1", "--interlace", "tff"], a.tool)
    for line in ("the library changed --bitrate (targetKbps) from 300 to 1020",
                 "the library changed --maxrate (maxKbps) from 400 to 1020",
                 "the library changed --bframes (bFrames) from 2 to 0",
                 "the library changed --interlace (picCodingMode) from tff to progressive"):
        check(line in err, f"missing '{line}': {err}")
    check(err.count("the library changed") == 4, f"other changes reported: {err}")
    j = stats_of(stats)
    s = probe(out)
    check(j["settings"]["targetKbps"] == 1020 and j["settings"]["level"] == 41, f"settings {j['settings']}")
    check(j["stream"]["levelIdc"] == int(subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries", "stream=level", "-of", "csv=p=0", out], check=True,
        stdout=subprocess.PIPE, text=True).stdout.strip()), f"stream level {j['stream']}")
    check(j["stream"]["profile"] == s["profile"] == "Constrained Baseline", f"stream profile {j['stream']} {s['profile']}")
    check(j["stream"]["levelIdc"] == 41 and "raised the level" not in err, f"level 4.1 asked: {j['stream']} {err}")
    # A target raised to its floor takes the default maximum with it: 1.5 x
    # the target in force, not a maximum made from the one asked and pulled
    # up to the target.
    _, err = run_tool(base + ["--size", "1920x1080", "--fps", "30000/1001", "--bitrate", "300"], a.tool)
    st = stats_of(stats)["settings"]
    check((st["targetKbps"], st["maxKbps"]) == (1020, 1530), f"floored rates {st['targetKbps']} {st['maxKbps']}")
    check(err.count("the library changed") == 1 and "--maxrate" not in err, f"changes: {err}")
    # The reference frames follow the speed, as x264's presets do, unless
    # given: libx264's record of its settings in the stream says how many
    # it searched.
    for speed, extra, refs in (("quality", [], 3), ("balanced", [], 1), ("speed", [], 1), ("speed", ["--refs", "2"], 2)):
        run_tool(base + ["--size", "320x240", "--speed", speed] + extra, a.tool)
        with open(out, "rb") as f:
            found = re.findall(rb" ref=(\d+) ", f.read())
        check(found and int(found[0]) == refs, f"--speed {speed} {extra}: ref={found}, expected {refs}")
        check(stats_of(stats)["settings"]["refFrames"] == (refs if extra else 0), f"refFrames {stats_of(stats)['settings']}")
    # Non-positive aspect terms are refused before anything is encoded.
    for aspect in ("0:0", "-16:9", "16:0"):
        _, err = run_tool(["--pattern", "-o", os.path.join(tmp, "asp.h264"), "--aspect", aspect, "--frames", "2"],
                          a.tool, expect=2)
        check("must be positive" in err, f"--aspect {aspect}: {err}")
    no_leftovers(tmp, "asp")
    # Every option that takes a value says its default.
    r = subprocess.run([a.tool, "--help"], stdout=subprocess.PIPE, text=True, check=True)
    lines = [l for l in r.stdout.splitlines() if l.startswith("  -") and ("TEXT" in l or "INT" in l)]
    for line in lines:
        if line.lstrip().startswith(("-o,", "-i,", "--library", "--stats-json")):
            continue
        check("default" in line, f"--help shows no default: {line}")
    check("0.1 bit per pixel" in r.stdout, "the rate rule is not in --help")


def case_y4m_interlace(a, tmp):
    """A Y4M header's It/Ib codes fields in that order, with a message;
    --interlace overrides it; mixed or unknown is refused."""
    y4m = ffmpeg_source("yuv420p", frames=6)
    check(b" Ip " in y4m[:80], f"ffmpeg's header: {y4m[:80]!r}")
    out = os.path.join(tmp, "i.mkv")
    for tag, extra, order, message in ((b"It", [], "tt", "coding fields, top field first"),
                                       (b"Ib", [], "bb", "coding fields, bottom field first"),
                                       (b"It", ["--interlace", "progressive"], "progressive",
                                        "coding as --interlace progressive says"),
                                       (b"Ib", ["--interlace", "tff"], "tt", "coding as --interlace tff says")):
        _, err = run_tool(["-y", "-i", "-", "-o", out] + extra, a.tool, stdin=y4m.replace(b" Ip ", b" " + tag + b" ", 1))
        check(message in err, f"{tag} {extra}: message: {err}")
        got = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=field_order", "-of", "csv=p=0", out],
                             check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
        check(got == order, f"{tag} {extra}: field order {got}, expected {order}")
        check(int(probe(out)["nb_read_frames"]) == 6, f"{tag}: frames")
    for tag, word in ((b"Im", "mixed"), (b"I?", "unknown")):
        _, err = run_tool(["-i", "-", "-o", os.path.join(tmp, "none.h264")], a.tool,
                          stdin=y4m.replace(b" Ip ", b" " + tag + b" ", 1), expect=2)
        check(word in err and "--interlace" in err, f"{tag}: {err}")
        no_leftovers(tmp, "none")
    run_tool(["-y", "-i", "-", "-o", out, "--interlace", "bff", "--quiet"], a.tool,
             stdin=y4m.replace(b" Ip ", b" Im ", 1))


def case_syntax(a, tmp):
    """What users of ffmpeg and x264 type: rational and decimal rates, rate
    suffixes, a positional input, --preset, --version; a misspelt option is
    named before anything else."""
    raw = write(os.path.join(tmp, "in.nv12"), ffmpeg_source("nv12", fmt="rawvideo", rate="30000/1001", frames=6))
    out, stats = os.path.join(tmp, "s.mkv"), os.path.join(tmp, "s.json")
    run_tool(["-y", raw, "-o", out, "--size", f"{W}x{H}", "--fps", "30000/1001", "--format", "nv12", "--bitrate",
              "4M", "--maxrate", "6000k", "--preset", "veryfast", "--stats-json", stats, "--quiet"], a.tool)
    s = probe(out)
    check(s["r_frame_rate"] == "30000/1001" and int(s["nb_read_frames"]) == 6, f"rational rate: {s}")
    j = stats_of(stats)
    check(j["input"] == raw and j["frameRate"] == 2997, f"positional input / rate: {j['input']} {j['frameRate']}")
    check((j["settings"]["targetKbps"], j["settings"]["maxKbps"], j["settings"]["searchMode"]) == (4000, 6000, 2),
          f"suffixes / preset: {j['settings']}")
    run_tool(["-y", "--pattern", "-o", out, "--size", f"{W}x{H}", "--fps", "29.97", "--frames", "3", "--stats-json", stats,
              "--quiet"], a.tool)
    check(stats_of(stats)["frameRateExact"] == "2997/100", "decimal rate")
    for options, named in ((["--bogus"], "--bogus"), (["-o", out, "--bitrat", "300"], "--bitrat"),
                           (["--fps", "30/0", "-o", out], "--fps 30/0"), (["--bitrate", "4G", "-o", out], "--bitrate 4G"),
                           (["-o", out, "--container", "avi"], "--container avi"),
                           # Named even when the output is still missing.
                           (["--bitrate", "4G"], "--bitrate 4G"), (["--fps", "0"], "--fps 0"),
                           (["--aspect", "0:1"], "--aspect 0:1"), (["--interlace", "top"], "--interlace top"),
                           # A name that asks for a format not written here.
                           (["--pattern", "-o", os.path.join(tmp, "s.avi")], ".avi is not written here")):
        _, err = run_tool(options, a.tool, expect=2)
        check(named in err and "output" not in err.split(named)[0], f"{options}: {err}")
    check(not os.path.exists(os.path.join(tmp, "s.avi")), "a refused name was created")
    # --container says what goes into any name.
    run_tool(["--pattern", "-o", os.path.join(tmp, "s.avi"), "--container", "mkv", "--frames", "2", "--quiet"], a.tool)
    _, err = run_tool([], a.tool, expect=2)
    check("-o FILE" in err, f"no output: {err}")
    r = subprocess.run([a.tool, "--version"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    check(r.returncode == 0, f"--version: exit {r.returncode}: {r.stderr}")
    check(re.match(r"kestrel-encode \d+\.\d+\.\d+\n", r.stdout), f"--version: {r.stdout[:60]!r}")
    for name in ("kestrel-encode ", "libKestrel_x64", "libvpl.so", "libvplswref64", "libx264.so.", "libavformat"):
        check(name in r.stdout, f"--version does not name {name}: {r.stdout}")


def case_shortfall(a, tmp):
    """Every frame submitted must come back: a library that loses one, keeps
    refusing one or fails its Flush makes the run fail with 1, and the file
    keeps what did come back."""
    out = os.path.join(tmp, "short.h264")
    base = [a.tool, "-y", "--pattern", "--library", a.lossy, "-o", out, "--size", f"{W}x{H}", "--frames", "20",
            "--stats-json",
            os.path.join(tmp, "short.json")]
    for mode, message in (("lose", "19 of 20 frames came back"), ("refuse", "1 refused by the encoder"),
                          ("flush-error", "Flush failed with status -17")):
        r = subprocess.run(base, env=dict(os.environ, KESTREL_LOSSY_MODE=mode), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
        check(r.returncode == 1, f"{mode}: exit {r.returncode}: {r.stderr}")
        check(message in r.stderr, f"{mode}: message: {r.stderr}")
        check(os.path.getsize(out) == 19 * 6, f"{mode}: {os.path.getsize(out)} bytes kept, expected {19 * 6}")
    # The same library behaving gives a complete run.
    r = subprocess.run(base, env=dict(os.environ, KESTREL_LOSSY_MODE=""), stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True)
    check(r.returncode == 0 and os.path.getsize(out) == 20 * 6, f"well-behaved run: {r.returncode} {r.stderr}")


def case_progress(a, tmp):
    """The progress line goes to standard error only when it is a terminal;
    --quiet silences it and the summary, and prints only errors."""
    import pty
    out = os.path.join(tmp, "progress.h264")
    base = ["-y", "--pattern", "-o", out, "--size", f"{W}x{H}", "--frames", "10"]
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
        check(("frames out:  10" in text) == expect_progress, f"{extra}: summary: {text!r}")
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


def y4m_frames(y4m, frames):
    """The header and the frames of a 4:2:0 Y4M stream of our size."""
    frame = 6 + W * H * 3 // 2
    header = len(y4m) - frames * frame
    return y4m[:header], [y4m[header + i * frame:header + (i + 1) * frame] for i in range(frames)]


def case_bad_frame(a, tmp):
    """A damaged frame tag in the middle ends the input there: the 39 whole
    frames before it are encoded, drained and finished in every container
    and decode; exit 1 names the frame and the reason, and the statistics
    say what was kept."""
    header, frames = y4m_frames(ffmpeg_source("yuv420p", frames=45), 45)
    frames[39] = b"FRAMX" + frames[39][5:]
    src = write(os.path.join(tmp, "corrupt.y4m"), header + b"".join(frames))
    good = write(os.path.join(tmp, "good.y4m"), header + b"".join(frames[:39]))
    for ext in ("mp4", "mkv", "ts", "h264"):
        out, stats = os.path.join(tmp, f"corrupt.{ext}"), os.path.join(tmp, f"corrupt-{ext}.json")
        _, err = run_tool(["-i", src, "-o", out, "--stats-json", stats, "--bitrate", "2M"], a.tool, expect=1)
        check("frame 39: expected FRAME" in err and "39 frames before it" in err, f".{ext}: {err}")
        check_stream(out, frames=39, rate=None)
        if ext != "h264":  # a raw stream carries no stamps to match frames by
            psnr_y = per_frame_psnr(out, good, rate="30/1")
            check(len(psnr_y) == 39 and min(psnr_y) > 35, f".{ext}: per-frame PSNR {psnr_y}")
        st = stats_of(stats)
        check((st["framesIn"], st["framesOut"], st["framesDropped"]) == (39, 39, 0), f".{ext}: counts {st}")
        check(st["inputError"] and st["inputError"]["frame"] == 39 and "FRAME" in st["inputError"]["reason"],
              f".{ext}: inputError {st['inputError']}")
    # The same from a pipe.
    out = os.path.join(tmp, "corrupt-pipe.mkv")
    run_tool(["-i", "-", "-o", out], a.tool, stdin=open(src, "rb").read(), expect=1)
    check_stream(out, frames=39, rate=None)


def case_no_input(a, tmp):
    """The test pattern only when asked for: without an input, piped video
    (or any standard input that is not a terminal) is refused, never
    replaced by the pattern; --pattern and an input together are refused."""
    import pty
    out = os.path.join(tmp, "none.mp4")
    raw = ffmpeg_source("yuyv422", fmt="rawvideo", frames=5)
    for stdin in (raw, ffmpeg_source("yuv420p", frames=5), b""):
        _, err = run_tool(["--size", f"{W}x{H}", "--fps", "30", "-o", out], a.tool, stdin=stdin, expect=2)
        check("-i -" in err and "--pattern" in err, f"piped, no -i: {err}")
        no_leftovers(tmp, "none")
    # On a terminal there is nothing to read either.
    master, slave = pty.openpty()
    r = subprocess.run([a.tool, "-o", out], stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    os.close(slave)
    os.close(master)
    check(r.returncode == 2 and "no input" in r.stderr and "--pattern" in r.stderr, f"terminal: {r.stderr}")
    _, err = run_tool(["--pattern", "-i", "-", "-o", out], a.tool, stdin=raw, expect=2)
    check("not both" in err, f"--pattern with -i: {err}")
    no_leftovers(tmp, "none")
    run_tool(["--pattern", "-o", out, "--size", f"{W}x{H}", "--frames", "3", "--quiet"], a.tool)
    check_stream(out, frames=3, rate=None)


def case_names(a, tmp):
    """x264's and ffmpeg's names: the presets on the three trade-offs, the
    aliases of the options that mean the same, --profile high, and a
    one-line "not available" with the nearest option for the rest."""
    out, stats = os.path.join(tmp, "n.h264"), os.path.join(tmp, "n.json")
    base = ["-y", "--pattern", "-o", out, "--size", f"{W}x{H}", "--frames", "2", "--stats-json", stats, "--quiet"]
    quality, speed, balanced = 0, 1, 2
    for preset, mode in (("ultrafast", speed), ("superfast", speed), ("veryfast", balanced), ("faster", balanced),
                         ("fast", balanced), ("medium", quality), ("slow", quality), ("slower", quality),
                         ("veryslow", quality), ("placebo", quality)):
        for name in ("--preset", "-preset"):
            run_tool(base + [name, preset], a.tool)
            check(stats_of(stats)["settings"]["searchMode"] == mode, f"{name} {preset}")
    help_text = subprocess.run([a.tool, "--help"], stdout=subprocess.PIPE, text=True, check=True).stdout
    for mapping in ("ultrafast, superfast: speed", "veryfast, faster, fast: balanced",
                    "medium, slow, slower, veryslow, placebo: quality", "--preset"):
        check(mapping in help_text, f"--help lacks '{mapping}'")
    # The same setting under two names contradicts itself.
    for names in ((["--preset", "ultrafast", "--speed", "quality"]), (["--gop", "30", "--keyint", "60"]),
                  (["--bitrate", "2M", "-b:v", "3M"]), (["--size", "320x240", "--input-res", "320x240"])):
        _, err = run_tool(base + names, a.tool, expect=2)
        check("set the same thing" in err and names[0] in err and names[2] in err, f"{names}: {err}")
    # Aliases reach the same settings.
    for options, field, value in ((["--keyint", "12"], "gopSize", 12), (["-g", "15"], "gopSize", 15),
                                  (["--ref", "4"], "refFrames", 4), (["-refs", "5"], "refFrames", 5),
                                  (["--vbv-maxrate", "3000"], "maxKbps", 3000), (["-b:v", "2M"], "targetKbps", 2000),
                                  (["-bf", "1"], "bFrames", 1), (["--profile", "high"], "profile", 89)):
        run_tool(base + options, a.tool)
        check(stats_of(stats)["settings"][field] == value, f"{options}: {field} {stats_of(stats)['settings'][field]}")
    raw = write(os.path.join(tmp, "in.nv12"), ffmpeg_source("nv12", fmt="rawvideo", frames=4))
    yuyv = write(os.path.join(tmp, "in.yuyv"), ffmpeg_source("yuyv422", fmt="rawvideo", frames=4))
    for path, csp in ((raw, "nv12"), (yuyv, "yuyv")):
        run_tool(["-y", "-i", path, "-o", out, "--input-res", f"{W}x{H}", "--input-csp", csp, "--fps", "30",
                  "--stats-json", stats, "--quiet"], a.tool)
        check_stream(out, frames=4)
        check(stats_of(stats)["inputFormat"] == ("nv12" if csp == "nv12" else "yuy2"), f"--input-csp {csp}")
    # Each profile name gives a stream of that profile.
    for profile, shown in (("high", "High"), ("main", "Main"), ("baseline", "Constrained Baseline")):
        run_tool(base + ["--profile", profile], a.tool)
        check(probe(out)["profile"] == shown, f"--profile {profile}: {probe(out)['profile']}")
    # No counterpart: one line, the nearest option, nothing written.
    for options, nearest in ((["--qp", "20"], "--crf"), (["-qp", "20"], "--crf"), (["--threads", "4"], "--speed"),
                             (["--vbv-bufsize", "2000"], "--maxrate"), (["--threads"], "--speed")):
        _, err = run_tool(["-o", os.path.join(tmp, "na.h264"), "--pattern"] + options, a.tool, expect=2)
        check(err.count("\n") == 1 and f"{options[0]}: not available:" in err and nearest in err, f"{options}: {err!r}")
        no_leftovers(tmp, "na")


def case_sizes(a, tmp):
    """Pictures the encoder would refuse when it starts are refused up
    front with exit 2 and the rule, before the library prints anything;
    --fps takes what the library takes."""
    out = os.path.join(tmp, "odd.h264")
    cases = [
        (["--pattern", "--size", "640x361", "--format", "yuy2"], None, "height must be even"),
        (["--pattern", "--size", "641x360", "--format", "nv12"], None, "width must be even"),
        (["--pattern", "--size", "320x242", "--interlace", "tff"], None, "multiple of 4"),
        (["-i", "-"], ffmpeg_source("yuv422p", frames=2).replace(b"H240", b"H241", 1)[:2000], "height must be even"),
        (["-i", "-"], ffmpeg_source("yuv420p", frames=2).replace(b"H240", b"H242", 1).replace(b" Ip ", b" It ", 1)
         [:2000], "multiple of 4"),
        (["--pattern", "--size", "3010x240"], None, "8 to 3008"),
        (["--pattern", "--fps", "173"], None, "at most 172"),
        (["--pattern", "--fps", "0.001"], None, "above 0"),
    ]
    for options, stdin, rule in cases:
        _, err = run_tool(options + ["-o", out], a.tool, stdin=stdin, expect=2)
        check(rule in err and "Return on error" not in err and "status" not in err, f"{options}: {err}")
        no_leftovers(tmp, "odd")
    # What the rules leave is coded: fields at a height in fours, 172 fps.
    for options in (["--size", "320x244", "--interlace", "tff"], ["--size", f"{W}x{H}", "--fps", "172"]):
        run_tool(["--pattern", "-o", out, "-y", "--frames", "3", "--quiet"] + options, a.tool)
        check(int(probe(out)["nb_read_frames"]) == 3, f"{options}")


def case_level(a, tmp):
    """The level asked for is the level the stream says where the stream
    fits it; where the picture needs more, the encoder raises it and the
    tool says so; the default leaves it to the encoder."""
    out, stats = os.path.join(tmp, "l.mp4"), os.path.join(tmp, "l.json")
    base = ["-y", "--pattern", "-o", out, "--frames", "3", "--stats-json", stats]
    for options, level, note in ((["--size", f"{W}x{H}", "--level", "4.1"], 41, None),
                                 (["--size", f"{W}x{H}", "--level", "31", "--profile", "main"], 31, None),
                                 (["--size", f"{W}x{H}", "--level", "2.0", "--profile", "baseline"], 20, None),
                                 (["--size", "1280x720", "--level", "1.0"], 31,
                                  "the encoder raised the level from 1.0 (--level 1.0) to 3.1"),
                                 (["--size", f"{W}x{H}"], 13, None)):
        _, err = run_tool(base + options, a.tool)
        got = int(subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=level", "-of", "csv=p=0", out],
                                 check=True, stdout=subprocess.PIPE, text=True).stdout.strip())
        check(got == level and stats_of(stats)["stream"]["levelIdc"] == level, f"{options}: level {got}")
        check((note in err) if note else "raised the level" not in err, f"{options}: {err}")
        check_stream(out, frames=3, rate=None) if options[1] == f"{W}x{H}" else None


def case_small_faults(a, tmp):
    """-q prints only errors; a file whose first write fails is removed;
    other codecs' extensions are refused; full-range input is warned of."""
    import resource
    import signal
    out = os.path.join(tmp, "q.h264")
    _, err = run_tool(["--pattern", "-o", out, "--size", "1920x1080", "--fps", "30000/1001", "--frames", "2",
                       "--bitrate", "300", "-q"], a.tool)
    check(err == "", f"-q printed: {err!r}")
    _, err = run_tool(["--pattern", "-y", "-o", out, "--frames", "2", "-q", "--bframes", "13"], a.tool, expect=2)
    check(err.count("\n") == 1 and "--bframes 13" in err, f"-q error: {err!r}")
    # A run that fails at its first write (the file may not grow: a full
    # disk) leaves no empty file, whatever the container.
    def no_room():
        resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    for ext in ("h264", "mkv", "mp4"):
        full = os.path.join(tmp, f"full.{ext}")
        r = subprocess.run([a.tool, "--pattern", "-o", full, "--size", f"{W}x{H}", "--frames", "5"],
                           preexec_fn=no_room, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        check(r.returncode == 1 and "too large" in r.stderr.lower(), f".{ext}: exit {r.returncode}: {r.stderr}")
        check(not os.path.exists(full), f".{ext}: a file never written to was left behind")
    for name in ("x.h265", "x.hevc", "x.265", "x.ivf", "x.webm"):
        _, err = run_tool(["--pattern", "-o", os.path.join(tmp, name), "--frames", "2"], a.tool, expect=2)
        check("is not written here" in err, f"{name}: {err}")
        check(not os.path.exists(os.path.join(tmp, name)), f"{name} created")


def x264_settings(path):
    """libx264's record of its settings, from the SEI of the stream."""
    with open(path, "rb") as f:
        m = re.search(rb"x264 - core .*? - H\.264/MPEG-4 AVC codec - .*? - options: ([^\x00\x80]*)", f.read())
    check(m, f"{path}: no libx264 settings in the stream")
    return dict(o.split("=", 1) for o in m.group(1).decode(errors="replace").split() if "=" in o)


def case_crf(a, tmp):
    """--crf is x264's quality number: given alone it codes at that constant
    quality, as x264 does (the stream's own record says rc=crf crf=N); a
    rate that the rate control in force would not use is refused, not left
    unused."""
    out, stats = os.path.join(tmp, "q.h264"), os.path.join(tmp, "q.json")
    base = ["-y", "--pattern", "-o", out, "--size", f"{W}x{H}", "--frames", "5", "--stats-json", stats, "--quiet"]
    crf = 4  # H264RCModeCRF
    for options, quality in ((["--crf", "20"], 20), (["-crf", "31"], 31), (["--rc", "crf", "--crf", "17"], 17),
                             (["--crf-maxrate", "800"], 23), (["--rc", "crf"], 23)):
        run_tool(base + options, a.tool)
        sei = x264_settings(out)
        check(sei.get("rc") == "crf" and float(sei.get("crf", 0)) == quality, f"{options}: stream says {sei}")
        st = stats_of(stats)["settings"]
        check((st["rcMode"], st["quality"]) == (crf, quality), f"{options}: settings {st}")
    run_tool(base + ["--bitrate", "900"], a.tool)
    check(x264_settings(out).get("rc") != "crf", "a bit rate alone coded a constant quality")
    for options, message in ((["--crf", "20", "--bitrate", "4000"], "--bitrate 4000: --crf 20 codes at a constant quality"),
                             (["--crf", "20", "--vbv-maxrate", "4000"], "cap it with --crf-maxrate"),
                             (["--rc", "crf", "-b:v", "2M"], "-b:v 2M: --rc crf codes at a constant quality"),
                             (["--rc", "vbr", "--crf", "20"], "--crf 20 is for --rc crf, and --rc vbr holds a bit rate"),
                             (["--rc", "cbr", "--crf-maxrate", "900"], "--crf-maxrate 900 is for --rc crf"),
                             (["--crf", "23.5"], "--crf 23.5: accepted: a whole number from 1 to 51"),
                             (["--crf", "52"], "--crf 52"), (["--quality", "20"], "--quality")):
        _, err = run_tool(["--pattern", "-o", os.path.join(tmp, "no.h264"), "--frames", "2"] + options, a.tool, expect=2)
        check(message in err and err.count("kestrel-encode:") == 1, f"{options}: {err}")
        no_leftovers(tmp, "no.h264")
    help_text = subprocess.run([a.tool, "--help"], stdout=subprocess.PIPE, text=True, check=True).stdout
    check("implies --rc crf" in help_text and "-crf" in help_text, "--help does not say what --crf implies")


def colour_of(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=color_range,color_primaries,color_transfer,color_space", "-of", "json", path],
                         check=True, stdout=subprocess.PIPE).stdout
    s = json.loads(out)["streams"][0]
    return tuple(s.get(k, "unknown") for k in ("color_range", "color_primaries", "color_transfer", "color_space"))


def case_colour(a, tmp):
    """The colour description reaches the stream (ffprobe reads it back) by
    x264's and ffmpeg's names, and the containers' own colour boxes; a Y4M
    header's XCOLORRANGE says the range unless --range does, and a --range
    against the header is warned of."""
    y4m = ffmpeg_source("yuv420p", frames=3)
    line = y4m.split(b"\n", 1)[0]
    def with_range(word):
        return y4m.replace(line, line.replace(b" XCOLORRANGE=LIMITED", b"") + b" XCOLORRANGE=" + word, 1)
    full, limited = with_range(b"FULL"), with_range(b"LIMITED")
    out = os.path.join(tmp, "c.h264")
    # libx264 writes no signal type for a limited range alone, so tv reads
    # back as unknown unless a colour description goes with it.
    for stdin, options, expected, warned in ((full, [], "pc", False), (full, ["--range", "auto"], "pc", False),
                                             (full, ["--range", "pc"], "pc", False),
                                             (full, ["--range", "tv", "--colormatrix", "bt709"], "tv", True),
                                             (limited, ["--colormatrix", "bt709"], "tv", False),
                                             (limited, ["-color_range", "jpeg"], "pc", True),
                                             (y4m, [], "unknown", False)):
        _, err = run_tool(["-y", "-i", "-", "-o", out] + options, a.tool, stdin=stdin)
        check(colour_of(out)[0] == expected, f"{options}: range {colour_of(out)}, expected {expected}")
        check(("warning: the Y4M header says XCOLORRANGE" in err) == warned, f"{options}: {err}")
        check_stream(out, frames=3)
    base = ["-y", "--pattern", "--size", f"{W}x{H}", "--frames", "3", "--quiet", "-o", out]
    for options, expected in (
            (["--range", "pc", "--colorprim", "bt709", "--transfer", "bt709", "--colormatrix", "bt709"],
             ("pc", "bt709", "bt709", "bt709")),
            (["--range", "tv", "--colorprim", "bt470bg", "--transfer", "smpte170m", "--colormatrix", "smpte170m"],
             ("tv", "bt470bg", "smpte170m", "smpte170m")),
            (["-color_range", "pc", "-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace",
              "bt2020nc"], ("pc", "bt2020", "smpte2084", "bt2020nc")),
            (["-color_trc", "gamma22", "-colorspace", "ycgco", "-color_primaries", "bt470m"],
             ("tv", "bt470m", "bt470m", "ycgco")),
            ([], ("unknown", "unknown", "unknown", "unknown"))):
        run_tool(base + options, a.tool)
        check(colour_of(out) == expected, f"{options}: {colour_of(out)}, expected {expected}")
    # The containers say it in their own boxes too: MP4's colr, Matroska's
    # Colour element.
    described = ["--range", "pc", "--colorprim", "bt709", "--transfer", "bt709", "--colormatrix", "bt709"]
    for ext, box in (("mp4", b"colr"), ("mov", b"colr"), ("mkv", b"\x55\xb0")):
        path = os.path.join(tmp, f"c.{ext}")
        for options, expected in ((described, ("pc", "bt709", "bt709", "bt709")), ([], ("unknown",) * 4)):
            run_tool(base[:-1] + [path] + options, a.tool)
            check((box in open(path, "rb").read()) == bool(options), f".{ext} {options}: colour box")
            check(colour_of(path) == expected, f".{ext} {options}: {colour_of(path)}")
    for options, named in ((["--range", "full"], "--range full"), (["--colormatrix", "gbr"], "--colormatrix gbr"),
                           (["-colorspace", "rgb"], "-colorspace rgb"), (["--colorprim", "jedec-p22"], "jedec-p22")):
        _, err = run_tool(base + options, a.tool, expect=2)
        check(named in err and "accepted" in err, f"{options}: {err}")


def idr_frames(path):
    """The frame numbers (display order, from 0) the decoder sees as IDR
    pictures, and the number of frames it decodes."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "frame=key_frame,pict_type", "-of", "json", path], check=True, stdout=subprocess.PIPE).stdout
    frames = json.loads(out)["frames"]
    return [i for i, f in enumerate(frames) if f["key_frame"] == 1], len(frames)


def expected_idrs(frames, gop, asked):
    """An IDR at frame 0, at each frame asked for, and a GOP after the last."""
    idrs = [0]
    for f in range(1, frames):
        if f in asked or f - idrs[-1] == gop:
            idrs.append(f)
    return idrs


def case_keyframes(a, tmp):
    """--keyframes: every frame listed is an IDR picture exactly there, also
    with B frames in flight around it, at the lowest latency, and at the
    frame of a rate change made in place; no other IDR comes but the GOP's
    (counted from the last IDR); frames beyond the input are warned of."""
    n = 150
    out, stats = os.path.join(tmp, "k.h264"), os.path.join(tmp, "k.json")
    for extra, gop, asked in ((["--bframes", "3"], 30, [7, 45, 46, 100, 149]),
                              ([], 30, [1, 29, 31, 89]),
                              (["--bframes", "0", "--gop", "40"], 40, [5, 60, 61, 62]),
                              (["--latency", "lowest", "--bframes", "2"], 30, [3, 4, 70]),
                              (["--rc", "cbr", "--level", "3.0", "--bitrate-at", "50:900"], 30, [50, 51, 120])):
        arg = ",".join(str(f) for f in reversed(asked))  # any order
        _, err = run_tool(["-y", "--pattern", "-o", out, "--size", f"{W}x{H}", "--frames", str(n), "--stats-json", stats,
                           "--keyframes", arg, "--keyframes", str(asked[0])] + extra, a.tool)
        want = expected_idrs(n, gop, asked)
        got, decoded = idr_frames(out)
        check(decoded == n and got == want, f"{extra} --keyframes {arg}: IDR at {got}, expected {want}")
        st = stats_of(stats)
        check(sorted(f["userValue"] for f in st["frames"] if f["idr"]) == want and st["keyFrames"] == len(want),
              f"{extra}: the statistics' IDRs {st['keyFrames']}")
        check(f"key frames:  {len(want)}" in err, f"{extra}: summary: {err}")
        check("warning" not in err, f"{extra}: {err}")
    _, err = run_tool(["-y", "--pattern", "-o", out, "--size", f"{W}x{H}", "--frames", "20", "--keyframes", "5,20,300"],
                      a.tool)
    check("the encode ended after 20 frames, before --keyframes 20, --keyframes 300" in err, f"beyond the end: {err}")
    check(idr_frames(out)[0] == [0, 5], f"beyond the end: IDR at {idr_frames(out)[0]}")
    for options, named in ((["--keyframes", "5,x"], "--keyframes 5,x"), (["--keyframes", "-5"], "--keyframes -5"),
                           (["--keyframes", "5,,6"], "--keyframes 5,,6"), (["--keyframes", ""], "--keyframes")):
        _, err = run_tool(["--pattern", "-o", os.path.join(tmp, "no.h264"), "--frames", "2"] + options, a.tool, expect=2)
        check(named in err and "frame numbers" in err, f"{options}: {err}")
        no_leftovers(tmp, "no.h264")


def mandelbrot_source(frames):
    """A picture that spends every bit it is given, so that the rate control,
    not the picture, decides the rate, and changes smoothly, so that the
    encoder finds no scene cut to start a new GOP at."""
    cmd = ["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"mandelbrot=size={W}x{H}:rate=30",
           "-frames:v", str(frames), "-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe", "-"]
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE).stdout


def case_bitrate_at(a, tmp):
    """--bitrate-at: the rate after each change follows the new target
    (counted from the frames' own sizes, by frame number) and every frame
    comes back. A CBR rate goes in place: the GOP's IDRs alone. libx264
    fixes a VBR stream's average when it opens, so a VBR target starts a new
    sequence, with its IDR exactly at the change and none elsewhere. What
    cannot be honoured is refused before anything is encoded."""
    n = 300
    src = write(os.path.join(tmp, "mandelbrot.y4m"), mandelbrot_source(n))
    out, stats = os.path.join(tmp, "r.h264"), os.path.join(tmp, "r.json")
    for extra in (["--rc", "cbr"], ["--rc", "cbr", "--bframes", "0", "--speed", "speed"], []):
        changes = [(0, 400), (100, 1200), (200, 250)]
        # A level that holds the highest rate, as a host that changes rates
        # sets one: rates beyond the level in force need a new stream.
        _, err = run_tool(["-y", "-i", src, "-o", out, "--stats-json", stats, "--level", "3.0", "--bitrate", "400",
                           "--bitrate-at", "200:250", "--bitrate-at", "100:1.2M"] + extra, a.tool)
        st = stats_of(stats)
        check(st["framesOut"] == n, f"{extra}: {st['framesOut']} frames out")
        check([(c["frame"], c["targetKbps"], c["maxKbps"]) for c in st["rateChanges"]] ==
              [(100, 1200, 1800), (200, 250, 375)], f"{extra}: changes made {st['rateChanges']}")
        for (start, kbps), (end, _) in zip(changes, changes[1:] + [(n, 0)]):
            # The first frames after a change still pay for the old rate.
            frames = [f for f in st["frames"] if start + 10 <= f["userValue"] < end]
            got = sum(f["size"] for f in frames) * 8 * 30 / len(frames) / 1000
            check(abs(got - kbps) <= 0.2 * kbps, f"{extra}: frames {start + 10}-{end - 1}: {got:.0f} kbit/s, "
                                                 f"target {kbps}")
        idrs, decoded = idr_frames(out)
        at_changes = [] if "cbr" in extra else [start for start, _ in changes[1:]]
        check(decoded == n and idrs == expected_idrs(n, 30, at_changes), f"{extra}: IDR at {idrs}")
    # A maximum given stays, and a change above it is refused; so is a rate
    # change under a constant quality, and anything the rate rule refuses.
    run_tool(["-y", "-i", src, "-o", out, "--frames", "60", "--stats-json", stats, "--bitrate", "400", "--maxrate",
              "900", "--bitrate-at", "30:800", "--quiet"], a.tool)
    check([(c["targetKbps"], c["maxKbps"]) for c in stats_of(stats)["rateChanges"]] == [(800, 900)],
          f"--maxrate kept: {stats_of(stats)['rateChanges']}")
    # A change below the library's floor (50 kbit/s at 320x240, 29.97 fps)
    # is raised as the start's is, and said so.
    _, err = run_tool(["-y", "--pattern", "--size", f"{W}x{H}", "--fps", "30000/1001", "--frames", "30", "-o", out,
                       "--stats-json", stats, "--bitrate-at", "10:41"], a.tool)
    check("frame 10: the library changed --bitrate-at 10:41 to 50 kbit/s" in err, f"floor: {err}")
    check([(c["askedKbps"], c["targetKbps"]) for c in stats_of(stats)["rateChanges"]] == [(41, 50)], "floor")
    for options, message in ((["--maxrate", "900", "--bitrate-at", "30:1000"], "--bitrate-at 30:1000: above --maxrate 900"),
                             (["--crf", "20", "--bitrate-at", "30:1000"], "--crf 20 codes at a constant quality"),
                             (["--bitrate-at", "30:40"], "41 to 65535"), (["--bitrate-at", "0:900"], "frame 0"),
                             (["--bitrate-at", "30"], "FRAME:KBPS"), (["--bitrate-at", "x:900"], "FRAME:KBPS"),
                             (["--bitrate-at", "30:900", "--bitrate-at", "30:800"], "the same frame")):
        _, err = run_tool(["-i", src, "-o", os.path.join(tmp, "no.h264")] + options, a.tool, expect=2)
        check(message in err and err.count("kestrel-encode:") == 1, f"{options}: {err}")
        no_leftovers(tmp, "no.h264")


def case_latency(a, tmp):
    """--latency by the row's words and x264's --tune zerolatency: what each
    sets, read back and in libx264's own record, and the delay the tool
    counts in pictures inside the encoder as a frame comes out, that frame
    among them: at lowest without B frames every frame comes out of the call
    that gave it (1), with B frames it waits for its anchor, and the default
    keeps its bounds (6 at speed, one more per B frame; 28 at quality)."""
    out, stats = os.path.join(tmp, "l.h264"), os.path.join(tmp, "l.json")
    n = 60
    base = ["-y", "--pattern", "-o", out, "--size", f"{W}x{H}", "--frames", str(n), "--stats-json", stats]
    default, lowest, throughput = 0, 1, 2
    # (options, latency, B frames, most delay allowed, least delay expected)
    for options, latency, bframes, most, least in (
            (["--latency", "lowest", "--bframes", "0"], lowest, 0, 1, 1),
            (["--latency", "lowest", "--bframes", "0", "--speed", "quality"], lowest, 0, 1, 1),
            (["--tune", "zerolatency"], lowest, 0, 1, 1),
            (["-tune", "zerolatency", "--speed", "speed"], lowest, 0, 1, 1),
            (["--tune", "zerolatency", "--latency", "lowest"], lowest, 0, 1, 1),
            (["--tune", "zerolatency", "--bframes", "2"], lowest, 2, 3, 2),
            (["--latency", "default", "--speed", "speed", "--bframes", "0"], default, 0, 6, 2),
            (["--speed", "speed", "--bframes", "0"], default, 0, 6, 2),
            (["--speed", "speed", "--bframes", "2"], default, 2, 8, 3),
            (["--speed", "quality"], default, 2, 28, 7),
            (["--latency", "throughput", "--speed", "speed", "--bframes", "0"], throughput, 0, n, 2)):
        _, err = run_tool(base + options, a.tool)
        st = stats_of(stats)
        check((st["settings"]["latency"], st["settings"]["bFrames"]) == (latency, bframes),
              f"{options}: settings {st['settings']}")
        delays = [f["delay"] for f in st["frames"]]
        check(st["delayPictures"] == max(delays) and least <= max(delays) <= most,
              f"{options}: delay {st['delayPictures']} pictures, expected {least} to {most}")
        check(f"delay:       {max(delays)} picture" in err, f"{options}: summary: {err}")
        check_stream(out, frames=n)
        sei = x264_settings(out)
        check(int(sei["bframes"]) == bframes, f"{options}: libx264 codes {sei['bframes']} B frames")
        if latency == lowest:  # what x264's own zerolatency sets
            check(sei["rc_lookahead"] == "0" and sei["sliced_threads"] == "1", f"{options}: libx264 runs {sei}")
    for options, message in ((["--tune", "film"], "--tune film: not available: x264's film"),
                             (["--tune", "zerolatency,fastdecode"], "taken: zerolatency (--latency lowest"),
                             (["--tune", "fast"], "--tune fast: accepted: zerolatency"),
                             (["--tune", "zerolatency", "--latency", "throughput"],
                              "--tune zerolatency and --latency throughput contradict each other"),
                             (["-tune", "zerolatency", "--latency", "default"], "-tune zerolatency and --latency default"),
                             (["--latency", "zero"], "--latency zero: accepted: default, lowest or throughput")):
        _, err = run_tool(["--pattern", "-o", os.path.join(tmp, "no.h264"), "--frames", "2"] + options, a.tool, expect=2)
        check(message in err and err.count("kestrel-encode:") == 1, f"{options}: {err}")
        no_leftovers(tmp, "no.h264")


def case_pacing(a, tmp):
    """A live source that delivers slower than the encoder codes: the
    summary and the statistics say the input set the pace; a file does
    not."""
    import time
    import threading
    header, frames = y4m_frames(ffmpeg_source("yuv420p", frames=12), 12)
    out, stats = os.path.join(tmp, "live.h264"), os.path.join(tmp, "live.json")
    proc = subprocess.Popen([a.tool, "-i", "-", "-o", out, "--stats-json", stats], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def produce():  # a camera at 4 frames per second
        proc.stdin.write(header)
        for f in frames:
            proc.stdin.write(f)
            proc.stdin.flush()
            time.sleep(0.25)
        proc.stdin.close()

    producer = threading.Thread(target=produce)
    producer.start()
    err = proc.stderr.read().decode(errors="replace")
    producer.join()
    check(proc.wait() == 0, f"live: {err}")
    check("the input set the pace" in err and stats_of(stats)["pacedBy"] == "input", f"live: {err}")
    check(stats_of(stats)["inputSeconds"] > 2, f"live: {stats_of(stats)['inputSeconds']} s waiting")
    src = write(os.path.join(tmp, "file.y4m"), header + b"".join(frames))
    _, err = run_tool(["-y", "-i", src, "-o", out, "--stats-json", stats], a.tool)
    check("the input set the pace" not in err and stats_of(stats)["pacedBy"] == "encoder", f"file: {err}")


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

#!/usr/bin/env python3
"""Records or streams through libobs with one encoder and checks what OBS
wrote or sent.

  recording_check.py HOST PLUGIN_DIR record ENCODER mp4|mkv
  recording_check.py HOST PLUGIN_DIR record-relaxed ENCODER mp4|mkv
  recording_check.py HOST PLUGIN_DIR stream ENCODER
  recording_check.py HOST PLUGIN_DIR bitrate-change
  recording_check.py HOST PLUGIN_DIR bitrate-change-level
  recording_check.py HOST PLUGIN_DIR refused-size
  recording_check.py HOST PLUGIN_DIR library-missing
  recording_check.py HOST PLUGIN_DIR start-fails LIBRARY

HOST is the libobs host program; each case runs it under Xvfb, as OBS Studio
runs headless, and reads the recording with ffprobe and ffmpeg. OBS skips
the frames an encoder is late for, so the full checks belong to an
optimised build with cores to spare; record-relaxed, for the sanitized
build, checks that the recording plays and carries the right header. A
stream goes through OBS's RTMP output to ffmpeg listening on 127.0.0.1,
which keeps what arrives as FLV; that file takes the recording's checks.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

FPS = 30
SECONDS = 5.0
NEW_HEADER_WARNING = "the new bitrate needs another sequence header"


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def run_host(host, plugin_dir, out, encoder, settings, extra=(), env=None):
    """out: a file to record into, or an rtmp:// URL to stream to."""
    target = ["--rtmp" if out.startswith("rtmp://") else "--out", out]
    command = ["xvfb-run", "-a", "-s", "-screen 0 1280x720x24", host, "--plugin-dir", plugin_dir,
               "--encoder", encoder, *target, "--size", "1280x720", "--fps", str(FPS),
               "--seconds", str(SECONDS), "--settings", json.dumps(settings), *extra]
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=120)
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    report = json.loads(lines[-1]) if lines else None
    return done, report


def listening(port):
    """Whether a socket listens on 127.0.0.1:port. Asked of the kernel: the
    server takes a single connection, so knocking would use it up."""
    wanted = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as table:
        return any(f[1] == wanted and f[3] == "0A" for f in (line.split() for line in table.readlines()[1:]))


def rtmp_server(flv):
    """ffmpeg receiving one RTMP stream on a free port of 127.0.0.1 into
    flv; returns the process and the URL to publish to, once it listens."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    url = f"rtmp://127.0.0.1:{port}/live/test"
    command = ["ffmpeg", "-nostdin", "-v", "error", "-listen", "1", "-timeout", "60", "-i", url, "-c", "copy", "-y", flv]
    server = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 10
    while not listening(port):
        if server.poll() is not None or time.monotonic() > deadline:
            server.kill()
            fail(f"ffmpeg does not listen on {url}: {server.communicate()[1][-1000:]}")
        time.sleep(0.05)
    return server, url


def ffprobe(path, *arguments):
    done = subprocess.run(["ffprobe", "-v", "error", "-of", "json", *arguments, path],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def nal_units_length_prefixed(data, length_size=4):
    units, at = [], 0
    while at + length_size <= len(data):
        size = int.from_bytes(data[at:at + length_size], "big")
        units.append(data[at + length_size:at + length_size + size])
        at += length_size + size
    return units


def avcc_parameter_sets(avcc):
    """SPS and PPS of an avcC record, as MP4 and Matroska keep the header."""
    sets, at = [], 5
    for count_mask in (0x1F, 0xFF):
        count = avcc[at] & count_mask
        at += 1
        for _ in range(count):
            size = int.from_bytes(avcc[at:at + 2], "big")
            sets.append(avcc[at + 2:at + 2 + size])
            at += 2 + size
    return sets


def hex_dump_bytes(dump):
    out = bytearray()
    for line in dump.splitlines():
        # "00000000: 0164 001f ... 4050  .d...": the hex columns, then text
        if ":" in line:
            out += bytes.fromhex(line.split(":", 1)[1][:41].replace(" ", ""))
    return bytes(out)


def check_stream(path, encoder, packets=None):
    """What holds however many frames OBS skipped: the stream decodes
    cleanly, its stamps are in order and its header is its own."""
    if packets is None:
        packets = ffprobe(path, "-select_streams", "v:0", "-show_packets", "-show_entries",
                          "packet=pts_time,dts_time,size,flags")["packets"]
    decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v", "-f", "null", "-"],
                             capture_output=True, text=True)
    if decoded.returncode != 0 or decoded.stderr.strip():
        fail(f"{encoder}: decoding reports errors: {decoded.stderr.strip()[:500]}")
    # Decode stamps, where the container keeps them: increasing, never past
    # the presentation stamp.
    stamps = [(float(p["dts_time"]), float(p["pts_time"])) for p in packets if p.get("dts_time") not in (None, "N/A")]
    for (dts0, _), (dts1, pts1) in zip(stamps, stamps[1:]):
        if not dts0 < dts1 or dts1 > pts1 + 1e-6:
            fail(f"{encoder}: decode stamp {dts1} after {dts0} with presentation stamp {pts1}")
    if "K" not in packets[0]["flags"]:
        fail(f"{encoder}: the first packet is no keyframe")
    # The container's header is the encoder's extra data: it must be the SPS
    # and PPS the stream itself carries.
    stream = ffprobe(path, "-select_streams", "v:0", "-show_streams", "-show_data")["streams"][0]
    header = avcc_parameter_sets(hex_dump_bytes(stream["extradata"]))
    first = ffprobe(path, "-select_streams", "v:0", "-show_packets", "-show_data", "-read_intervals", "%+#1")
    in_band = [u for u in nal_units_length_prefixed(hex_dump_bytes(first["packets"][0]["data"]))
               if u and u[0] & 0x1F in (7, 8)]
    if header != in_band:
        fail(f"{encoder}: the header {[h.hex() for h in header]} is not the stream's {[u.hex() for u in in_band]}")
    return header


def check_every_header(path, header, encoder):
    """Players of MP4's avc1 decode with the header alone, and OBS takes the
    encoder's header once: every keyframe's SPS and PPS must be the header's,
    also after a bit-rate change (the library keeps the rates out of both)."""
    data = ffprobe(path, "-select_streams", "v:0", "-show_packets", "-show_data")["packets"]
    keyframes = 0
    for packet in data:
        sets = [u for u in nal_units_length_prefixed(hex_dump_bytes(packet["data"])) if u and u[0] & 0x1F in (7, 8)]
        if not sets:
            continue
        keyframes += 1
        if sets != header:
            fail(f"{encoder}: a keyframe at {packet['pts_time']} s carries {[u.hex() for u in sets]},"
                 f" not the header {[h.hex() for h in header]}")
    return keyframes


def check_recording(path, report, encoder, relaxed=False):
    if not report or not report.get("started"):
        fail(f"{encoder}: the recording did not start: {report}")
    if relaxed:
        check_stream(path, encoder)
        print(f"{encoder}: decoded cleanly, header = in-band SPS/PPS ({report['skipped_frames']} skipped, not checked)")
        return None
    if report["skipped_frames"] != 0:
        fail(f"{encoder}: OBS skipped {report['skipped_frames']} of {report['total_frames']} frames for encoding lag")
    probe = ffprobe(path, "-select_streams", "v:0", "-show_packets", "-show_entries",
                    "packet=pts_time,dts_time,size,flags:stream=codec_name:format=duration")
    packets = probe["packets"]
    frames = len(packets)
    if abs(frames - FPS * SECONDS) > 1:
        fail(f"{encoder}: {frames} frames, not {FPS * SECONDS:.0f} (+-1)")
    times = sorted(float(p["pts_time"]) for p in packets)
    span = times[-1] - times[0] + 1.0 / FPS
    # OBS's muxer stops at the first packet decoded after the stop, so with B
    # frames a picture shown just before the last one may be cut off; a gap
    # anywhere earlier is a lost frame.
    gaps = [(a, b) for a, b in zip(times[:-3], times[1:-2]) if b - a > 1.5 / FPS]
    if gaps or not SECONDS - 1.5 / FPS <= span <= SECONDS + 4.5 / FPS:
        fail(f"{encoder}: {frames} frames span {span:.3f} s, not {SECONDS} s; gaps {gaps}")
    header = check_stream(path, encoder, packets)
    print(f"{encoder}: {frames} frames over {span:.3f} s, decoded cleanly, 0 skipped of {report['total_frames']},"
          f" header = in-band SPS/PPS")
    return packets, header


def main():
    host, plugin_dir, case = sys.argv[1:4]
    work = tempfile.mkdtemp(prefix="obs_check_")
    try:
        if case in ("record", "record-relaxed"):
            encoder, container = sys.argv[4:6]
            out = os.path.join(work, "recording." + container)
            settings = {"bitrate": 2500}
            done, report = run_host(host, plugin_dir, out, encoder, settings)
            if done.returncode != 0:
                fail(f"host exited {done.returncode}: {done.stderr[-2000:]}")
            check_recording(out, report, encoder, relaxed=case == "record-relaxed")
        elif case == "stream":
            encoder = sys.argv[4]
            out = os.path.join(work, "stream.flv")
            server, url = rtmp_server(out)
            try:
                done, report = run_host(host, plugin_dir, url, encoder, {"bitrate": 2500})
                if done.returncode != 0:
                    fail(f"host exited {done.returncode}: {done.stderr[-2000:]}" + (f" {report}" if report else ""))
                # OBS has closed the connection: ffmpeg writes the file's end and exits.
                try:
                    received = server.communicate(timeout=30)[1]
                except subprocess.TimeoutExpired:
                    fail("ffmpeg did not finish the stream's file within 30 s of OBS stopping")
            finally:
                server.kill()
            if report["stop_code"] != 0:
                fail(f"{encoder}: the stream stopped with code {report['stop_code']}")
            if server.returncode != 0 or not os.path.exists(out):
                fail(f"{encoder}: ffmpeg received no stream (exit {server.returncode}): {received[-1000:]}")
            if report["dropped_frames"] != 0:
                fail(f"{encoder}: the RTMP output dropped {report['dropped_frames']} frames")
            packets, _ = check_recording(out, report, encoder)
            # The decode stamps are put to the test only where B frames
            # reorder the pictures: a picture shown before the one sent ahead.
            shown = [float(p["pts_time"]) for p in packets]
            reordered = sum(b < a for a, b in zip(shown, shown[1:]))
            if not reordered:
                fail(f"{encoder}: the stream arrived in display order: no B frames")
            print(f"{encoder}: streamed through OBS's RTMP output to {url}, none dropped,"
                  f" B frames reorder the pictures in {reordered} places")
        elif case == "bitrate-change":
            out = os.path.join(work, "recording.mkv")
            done, report = run_host(host, plugin_dir, out, "kestrel_h264", {"bitrate": 600},
                                    ["--change-at", "2.5", "--change", json.dumps({"bitrate": 3000})])
            if done.returncode != 0:
                fail(f"host exited {done.returncode}: {done.stderr[-2000:]}")
            packets, header = check_recording(out, report, "kestrel_h264")
            keyframes = check_every_header(out, header, "kestrel_h264")
            print(f"{keyframes} keyframes, every one with the header's SPS and PPS")
            start = min(float(p["pts_time"]) for p in packets)

            def rate(low, high):
                chosen = [p for p in packets if low <= float(p["pts_time"]) - start < high]
                return sum(int(p["size"]) for p in chosen) * 8 / 1000 / (high - low)

            # A second either side of the change, clear of the keyframe that
            # opens each stretch and of the drain at the change.
            before, after = rate(1.0, 2.0), rate(3.5, 4.5)
            print(f"kbit/s before the change {before:.0f} (600 asked), after {after:.0f} (3000 asked)")
            if not (before < 900 and after > 2000 and after > 3 * before):
                fail("the bit-rate change does not show in the stream")
            if "bitrate 600 -> 3000 kbit/s" not in (done.stdout + done.stderr):
                fail("OBS's log does not record the change")
            if NEW_HEADER_WARNING in done.stdout + done.stderr:
                fail("OBS's log warns of a new header where the header stayed")
        elif case == "bitrate-change-level":
            # 1280x720 at 30 fps is level 3.1 up to 17.5 Mbit/s: beyond it the
            # new stream's header must say a higher level, and OBS's log why
            # the header it took no longer describes the frames.
            out = os.path.join(work, "recording.mkv")
            done, report = run_host(host, plugin_dir, out, "kestrel_h264", {"bitrate": 600},
                                    ["--change-at", "2.5", "--change", json.dumps({"bitrate": 22000})])
            if done.returncode != 0:
                fail(f"host exited {done.returncode}: {done.stderr[-2000:]}")
            header = check_stream(out, "kestrel_h264")
            data = ffprobe(out, "-select_streams", "v:0", "-show_packets", "-show_data")["packets"]
            levels = []
            for packet in data:
                sets = [u for u in nal_units_length_prefixed(hex_dump_bytes(packet["data"])) if u and u[0] & 0x1F == 7]
                if sets and (not levels or levels[-1] != sets[0][3]):
                    levels.append(sets[0][3])
            if len(levels) != 2 or levels[0] != header[0][3] or levels[1] <= levels[0]:
                fail(f"the keyframes' levels run {levels}, not the header's {header[0][3]} then a higher one")
            if NEW_HEADER_WARNING not in done.stdout + done.stderr:
                fail("OBS's log does not warn of the new header: " + (done.stdout + done.stderr)[-1500:])
            print(f"levels {levels[0] / 10} then {levels[1] / 10}; OBS's log warns of the new header")
        elif case == "refused-size":
            out = os.path.join(work, "recording.mkv")
            command = ["xvfb-run", "-a", "-s", "-screen 0 1280x720x24", host, "--plugin-dir", plugin_dir,
                       "--encoder", "kestrel_h264", "--out", out, "--size", "3840x2160", "--fps", "30",
                       "--seconds", "1"]
            done = subprocess.run(command, capture_output=True, text=True, timeout=120)
            if done.returncode != 3:
                fail(f"a 3840x2160 recording was not refused (exit {done.returncode})")
            if "3840x2160 at 30.00 fps is beyond what Kestrel encodes (width and height 8 to 3008" not in (done.stdout + done.stderr):
                fail("OBS's log does not say why: " + (done.stdout + done.stderr)[-1500:])
            print("3840x2160: refused, OBS's log and the output's error say why")
        elif case == "library-missing":
            # The plug-in alone, with no library beside it or on the search path.
            alone = os.path.join(work, "plugins")
            shutil.copytree(plugin_dir, alone)
            env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
            done, report = run_host(host, alone, os.path.join(work, "r.mkv"), "kestrel_h264", {}, env=env)
            if done.returncode != 3:
                fail(f"the output started without the library (exit {done.returncode})")
            log = done.stdout + done.stderr
            # Each place the plug-in looked, with what it answered.
            for answer in ("libKestrel_x64.so could not be loaded: ", alone + "/64bit/libKestrel_x64.so: not there",
                           "libKestrel_x64.so: cannot open shared object file"):
                if answer not in log:
                    fail(f"OBS's log does not say '{answer}': " + log[-1500:])
            print("no library: the output is refused and OBS's log says why")
        elif case == "start-fails":
            # The plug-in with a library beside it whose Start fails: found
            # there first, before the search path.
            alone = os.path.join(work, "plugins")
            shutil.copytree(plugin_dir, alone)
            shutil.copy(sys.argv[4], os.path.join(alone, "64bit"))
            done, report = run_host(host, alone, os.path.join(work, "r.mkv"), "kestrel_h264", {})
            log = done.stdout + done.stderr
            if done.returncode != 3:
                fail(f"the output started although Start failed (exit {done.returncode})")
            if "Start: -3 (video API: unsupported)" not in log or alone + "/64bit/libKestrel_x64.so" not in log:
                fail("OBS's log does not give the status in words: " + log[-1500:])
            print("Start fails: the output is refused and OBS's log gives the status in words")
        else:
            fail("unknown case " + case)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

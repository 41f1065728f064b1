#!/usr/bin/env python3
"""Records or streams through libobs with one encoder and checks what OBS
wrote or sent.

  recording_check.py HOST PLUGIN_DIR record ENCODER mp4|mkv [NV12|I420|I444]
  recording_check.py HOST PLUGIN_DIR record-relaxed ENCODER mp4|mkv
  recording_check.py HOST PLUGIN_DIR stream ENCODER
  recording_check.py HOST PLUGIN_DIR bitrate-change
  recording_check.py HOST PLUGIN_DIR bitrate-change-relaxed
  recording_check.py HOST PLUGIN_DIR bitrate-change-level
  recording_check.py HOST PLUGIN_DIR refused-size
  recording_check.py HOST PLUGIN_DIR library-missing
  recording_check.py HOST PLUGIN_DIR start-fails LIBRARY

HOST is the libobs host program; each case runs it under Xvfb, as OBS Studio
runs headless, and reads the recording with ffprobe and ffmpeg; the third
argument of record is OBS's colour format (NV12 by default). A recording
runs for some seconds of the clock, which a busy machine stretches, so it
is judged by its own stamps: every frame time it spans holds a frame, but
for the frames OBS says it skipped (it skips those an encoder is late for).
The full checks belong to an optimised build; the relaxed ones, for the
sanitized build, check that the recording plays and carries the right
header, and the bit rates frame by frame. A stream goes through OBS's RTMP
output to ffmpeg listening on 127.0.0.1, which keeps what arrives as FLV;
that file takes the recording's checks.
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
# The mean chroma (U, V) of the libobs host's test pattern, which OBS's
# colour conversions keep within a few steps.
PATTERN_CHROMA = (152, 128)


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def run_host(host, plugin_dir, out, encoder, settings, extra=(), env=None, colour_format="NV12"):
    """out: a file to record into, or an rtmp:// URL to stream to."""
    target = ["--rtmp" if out.startswith("rtmp://") else "--out", out]
    command = ["xvfb-run", "-a", "-s", "-screen 0 1280x720x24", host, "--plugin-dir", plugin_dir,
               "--encoder", encoder, *target, "--size", "1280x720", "--fps", str(FPS), "--format", colour_format,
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
    probe = ffprobe(path, "-select_streams", "v:0", "-show_packets", "-show_entries",
                    "packet=pts_time,dts_time,size,flags:stream=codec_name:format=duration")
    packets = probe["packets"]
    frames = len(packets)
    times = sorted(float(p["pts_time"]) for p in packets)
    if len({round(t * FPS) for t in times}) != frames:
        fail(f"{encoder}: frames share a stamp: {times}")
    span = times[-1] - times[0] + 1.0 / FPS
    # The frame times the recording spans that hold no frame. OBS's muxer
    # stops at the first packet decoded after the stop, so with B frames (in
    # a pyramid, x264's) up to three pictures shown just before the last one
    # may be cut off; anywhere earlier a missing frame is one OBS skipped, or
    # one lost.
    missing = [round((b - a) * FPS) - 1 for a, b in zip(times, times[1:])]
    holes, cut = sum(missing[:-2]), sum(missing[-2:])
    skipped = report["skipped_frames"]
    if holes > skipped or cut > 3:
        gaps = [(a, b) for a, b in zip(times, times[1:]) if b - a > 1.5 / FPS]
        fail(f"{encoder}: {frames} frames span {span:.3f} s: {holes} frame times empty before the end"
             f" and {cut} at it, OBS skipped {skipped}; gaps {gaps}")
    # The host stops the output after SECONDS of the clock, and never early.
    if not SECONDS - 1.5 / FPS <= span <= 2 * SECONDS:
        fail(f"{encoder}: {frames} frames span {span:.3f} s, not the {SECONDS} s recorded")
    header = check_stream(path, encoder, packets)
    print(f"{encoder}: {frames} frames over {span:.3f} s at {FPS} fps ({holes} skipped by OBS, {cut} cut at the"
          f" stop), decoded cleanly, header = in-band SPS/PPS")
    return packets, header


def check_colours(path, encoder, colour_format):
    """The first picture's mean chroma is the test pattern's: a plug-in that
    read OBS's planes in another layout would mix or swap U and V."""
    picture = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-frames:v", "1", "-f", "rawvideo",
                              "-pix_fmt", "yuv420p", "-"], capture_output=True, check=True).stdout
    luma = len(picture) * 2 // 3
    u, v = picture[luma:luma * 5 // 4], picture[luma * 5 // 4:]
    means = (sum(u) / len(u), sum(v) / len(v))
    if any(abs(m - want) > 6 for m, want in zip(means, PATTERN_CHROMA)):
        fail(f"{encoder} from {colour_format}: mean chroma U {means[0]:.1f} V {means[1]:.1f},"
             f" the pattern's is U {PATTERN_CHROMA[0]} V {PATTERN_CHROMA[1]}")
    print(f"{encoder} from {colour_format}: mean chroma U {means[0]:.1f} V {means[1]:.1f}, the pattern's")


def rate_kbps(packets, low, high):
    """The bit rate of the frames shown from low to high seconds into the
    recording, from their mean size: a frame OBS skipped takes no bits, and
    the encoder spends the rate over the frames it is given."""
    start = min(float(p["pts_time"]) for p in packets)
    sizes = [int(p["size"]) for p in packets if low <= float(p["pts_time"]) - start < high]
    if len(sizes) < FPS / 2:
        fail(f"only {len(sizes)} frames from {low:.2f} to {high:.2f} s")
    return sum(sizes) / len(sizes) * 8 * FPS / 1000


def check_bitrate_change(host, plugin_dir, work, relaxed):
    """600 kbit/s, then 3000 asked for 2 s in: both rates in the stream, with
    the same header, and OBS's log records the change."""
    out = os.path.join(work, "recording.mkv")
    done, report = run_host(host, plugin_dir, out, "kestrel_h264", {"bitrate": 600},
                            ["--change-at", "2.0", "--change", json.dumps({"bitrate": 3000})])
    if done.returncode != 0:
        fail(f"host exited {done.returncode}: {done.stderr[-2000:]}")
    log = done.stdout + done.stderr
    if "bitrate 600 -> 3000 kbit/s" not in log:
        fail("OBS's log does not record the change")
    if NEW_HEADER_WARNING in log:
        fail("OBS's log warns of a new header where the header stayed")
    if relaxed:
        header = check_stream(out, "kestrel_h264")
        packets = ffprobe(out, "-select_streams", "v:0", "-show_entries", "packet=pts_time,size")["packets"]
    else:
        packets, header = check_recording(out, report, "kestrel_h264")
    keyframes = check_every_header(out, header, "kestrel_h264")
    print(f"{keyframes} keyframes, every one with the header's SPS and PPS")
    # Clear of the keyframe that opens the recording, before the change; and
    # the last second, the new encoder open, but for the frames cut at the stop.
    end = max(float(p["pts_time"]) for p in packets) - min(float(p["pts_time"]) for p in packets)
    before, after = rate_kbps(packets, 0.5, 2.0), rate_kbps(packets, end - 1.0, end - 3.0 / FPS)
    print(f"kbit/s before the change {before:.0f} (600 asked), after {after:.0f} (3000 asked)"
          f" ({report['skipped_frames']} frames skipped by OBS)")
    if not (0.85 * 600 <= before <= 1.15 * 600 and 0.85 * 3000 <= after <= 1.15 * 3000):
        fail("the stream's rates are not the ones asked for")


def main():
    host, plugin_dir, case = sys.argv[1:4]
    work = tempfile.mkdtemp(prefix="obs_check_")
    try:
        if case in ("record", "record-relaxed"):
            encoder, container = sys.argv[4:6]
            colour_format = sys.argv[6] if len(sys.argv) > 6 else "NV12"
            out = os.path.join(work, "recording." + container)
            settings = {"bitrate": 2500}
            done, report = run_host(host, plugin_dir, out, encoder, settings, colour_format=colour_format)
            if done.returncode != 0:
                fail(f"host exited {done.returncode}: {done.stderr[-2000:]}")
            if not os.path.exists(out):
                errors = [line for line in (done.stdout + done.stderr).splitlines() if "error" in line]
                fail(f"{encoder} from {colour_format}: no recording was written: {errors[:3]}")
            check_recording(out, report, encoder, relaxed=case == "record-relaxed")
            check_colours(out, encoder, colour_format)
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
        elif case in ("bitrate-change", "bitrate-change-relaxed"):
            check_bitrate_change(host, plugin_dir, work, relaxed=case == "bitrate-change-relaxed")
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

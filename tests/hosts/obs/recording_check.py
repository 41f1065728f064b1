#!/usr/bin/env python3
"""Records or streams through libobs with one encoder and checks what OBS
wrote or sent.

  recording_check.py HOST PLUGIN_DIR record ENCODER mp4|mkv [NV12|I420|I444]
  recording_check.py HOST PLUGIN_DIR record-relaxed ENCODER mp4|mkv
  recording_check.py HOST PLUGIN_DIR stream ENCODER
  recording_check.py HOST PLUGIN_DIR bitrate-change
  recording_check.py HOST PLUGIN_DIR bitrate-change-relaxed
  recording_check.py HOST PLUGIN_DIR bitrate-change-level
  recording_check.py HOST PLUGIN_DIR update-at-start COUNTING_LIBRARY
  recording_check.py HOST PLUGIN_DIR rate-every-second COUNTING_LIBRARY
  recording_check.py HOST PLUGIN_DIR rate-change-refused COUNTING_LIBRARY
  recording_check.py HOST PLUGIN_DIR bitrate-clamp
  recording_check.py HOST PLUGIN_DIR crf-beside-x264
  recording_check.py HOST PLUGIN_DIR colour
  recording_check.py HOST PLUGIN_DIR odd-size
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
that file takes the recording's checks. COUNTING_LIBRARY is a library that
passes every call to the real one and counts the encoder objects the plug-in
holds (counting_kestrel.cpp); it stands beside a copy of the plug-in.
"""
import json
import os
import re
import shutil
import socket
import statistics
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


def run_host(host, plugin_dir, out, encoder, settings, extra=(), env=None, colour_format="NV12", size="1280x720",
             seconds=SECONDS):
    """out: a file to record into, or an rtmp:// URL to stream to."""
    target = ["--rtmp" if out.startswith("rtmp://") else "--out", out]
    command = ["xvfb-run", "-a", "-s", "-screen 0 1280x720x24", host, "--plugin-dir", plugin_dir,
               "--encoder", encoder, *target, "--size", size, "--fps", str(FPS), "--format", colour_format,
               "--seconds", str(seconds), "--settings", json.dumps(settings), *extra]
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=60 + 2 * seconds)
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


def check_recording(path, report, encoder, relaxed=False, seconds=SECONDS):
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
    if not seconds - 1.5 / FPS <= span <= 2 * seconds:
        fail(f"{encoder}: {frames} frames span {span:.3f} s, not the {seconds} s recorded")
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
    """600 kbit/s, then 3000 asked for 3.5 s in: both rates in the stream, with
    the same header, and OBS's log records the change. CBR holds its rate
    over its buffer (half a second), so over a window of little more than a
    second its average may stray by a quarter: each window is nearer three
    seconds."""
    out = os.path.join(work, "recording.mkv")
    done, report = run_host(host, plugin_dir, out, "kestrel_h264", {"bitrate": 600},
                            ["--change-at", "3.5", "--change", json.dumps({"bitrate": 3000})], seconds=7.0)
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
    # Clear of the keyframe that opens the recording, and of the frames
    # before the change that the encoder held when it came (the change goes
    # to the next frame coded, whose picture may be shown a little before
    # 3.5 s); and from half a second after the change to the end, but for the
    # frames cut at the stop: more than a second, so that a keyframe and the
    # small frames after it, wherever the GOP puts them, weigh as they do
    # over a GOP.
    end = max(float(p["pts_time"]) for p in packets) - min(float(p["pts_time"]) for p in packets)
    before, after = rate_kbps(packets, 0.5, 3.3), rate_kbps(packets, 4.0, end - 3.0 / FPS)
    print(f"kbit/s before the change {before:.0f} (600 asked), after {after:.0f} (3000 asked)"
          f" ({report['skipped_frames']} frames skipped by OBS)")
    if not (0.85 * 600 <= before <= 1.15 * 600 and 0.85 * 3000 <= after <= 1.15 * 3000):
        fail("the stream's rates are not the ones asked for")

def counting_plugins(work, plugin_dir, counting_library):
    """A copy of the plug-in with the counting library beside it, and the
    environment that tells the counting library where the real one is."""
    counted = os.path.join(work, "counted_plugins")
    shutil.copytree(plugin_dir, counted)
    shutil.copy(counting_library, os.path.join(counted, "64bit"))
    folders = [f for f in os.environ.get("LD_LIBRARY_PATH", "").split(":") if f]
    real = next((os.path.join(f, "libKestrel_x64.so") for f in folders
                 if os.path.exists(os.path.join(f, "libKestrel_x64.so"))), None)
    if not real:
        fail("no libKestrel_x64.so on LD_LIBRARY_PATH for the counting library to pass calls to")
    return counted, dict(os.environ, KESTREL_COUNTED_LIBRARY=real)


def record_with_one_encoder(host, plugin_dir, counting_library, work, settings, what, env_extra=None, **options):
    """Records through the counting library and fails unless the plug-in
    created one encoder object and held no other beside it; returns the
    recording, the host's report and OBS's log."""
    plugins, env = counting_plugins(work, plugin_dir, counting_library)
    out = os.path.join(work, "recording.mkv")
    done, report = run_host(host, plugins, out, "kestrel_h264", settings, env=dict(env, **(env_extra or {})),
                            **options)
    if done.returncode != 0:
        fail(f"host exited {done.returncode}: {done.stderr[-2000:]}")
    log = done.stdout + done.stderr
    counts = [tuple(int(n) for n in re.findall(r"\d+", line)) for line in log.splitlines()
              if line.startswith("counting_kestrel: created")]
    if not counts:
        fail("the counting library saw no encoder object: " + log[-1500:])
    created, alive = max(c[0] for c in counts), max(c[1] for c in counts)
    if (created, alive) != (1, 1):
        fail(f"{created} encoder objects created, at most {alive} at once, {what}; one was asked for")
    return out, report, log


def keyframe_positions(packets):
    """The places of the keyframes among the frames in display order."""
    shown = sorted(packets, key=lambda p: float(p["pts_time"]))
    return [i for i, p in enumerate(shown) if "K" in p["flags"]]


def check_keyframes_from_gop(packets, gop, what):
    """Keyframes only where the GOP puts them: every gop-th frame shown."""
    keys = keyframe_positions(packets)
    wanted = list(range(0, len(packets), gop))
    if keys != wanted:
        fail(f"{what}: keyframes at frames {keys}, the GOP of {gop} puts them at {wanted}")


def check_update_at_start(host, plugin_dir, counting_library, work):
    """OBS Studio updates the encoder with the settings it started with right
    after the output starts: nothing may change, no second encoder, no key
    frame beyond the GOP's."""
    settings = {"bitrate": 1200, "keyint_sec": 1}
    out, report, log = record_with_one_encoder(
        host, plugin_dir, counting_library, work, settings, "with updates of the settings in force", size="640x360",
        extra=["--change-at", "0", "--change", json.dumps(settings), "--change-at", "0.5", "--change", "{}"])
    if re.search(r"bitrate \d+ -> \d+ kbit/s", log) or "take effect when the output starts" in log:
        fail("OBS's log records a change where the settings were those in force: " + log[-1500:])
    check_stream(out, "kestrel_h264")
    packets = ffprobe(out, "-select_streams", "v:0", "-show_entries", "packet=pts_time,flags")["packets"]
    check_keyframes_from_gop(packets, FPS, "updates with the settings in force")
    print(f"two updates with the settings in force: one encoder object, {len(packets)} frames, keyframes from"
          " the GOP alone")


def check_rate_every_second(host, plugin_dir, counting_library, work):
    """A new bit rate every second for 20 s, as OBS's dynamic bit rate
    gives them: the one encoder takes each in place, with no key frame
    beyond the GOP's and no frame skipped. The picture is small enough
    (320x240) that the encoder is never what OBS waits for, so a skipped
    frame is the change's and not the machine's load."""
    seconds, rates = 20.0, (300, 700)
    changes = []
    for second in range(1, int(seconds)):
        changes += ["--change-at", str(second), "--change", json.dumps({"bitrate": rates[second % 2]})]
    out, report, log = record_with_one_encoder(
        host, plugin_dir, counting_library, work, {"bitrate": rates[0], "keyint_sec": 2},
        "with a rate change every second", size="320x240", seconds=seconds, extra=changes)
    changed = re.findall(r"bitrate (\d+) -> (\d+) kbit/s \(([^)]*)\)", log)
    if len(changed) != int(seconds) - 1 or any(how != "in place" for _, _, how in changed):
        fail(f"OBS's log records {len(changed)} changes of {int(seconds) - 1}: {changed}")
    if report["skipped_frames"] != 0:
        fail(f"OBS skipped {report['skipped_frames']} frames")
    packets, _ = check_recording(out, report, "kestrel_h264", seconds=seconds)
    check_keyframes_from_gop(packets, 2 * FPS, "a rate change every second")
    # The rates follow the changes: each second at 700 above the seconds at
    # 300 around it, from its own frames (clear of the second's edges).
    start = min(float(p["pts_time"]) for p in packets)
    per_second = []
    for second in range(1, int(seconds) - 1):
        sizes = [int(p["size"]) for p in packets if second + 0.2 <= float(p["pts_time"]) - start < second + 1]
        per_second.append(sum(sizes) * 8 * FPS / 1000 / max(len(sizes), 1))
    high = [r for i, r in enumerate(per_second) if (i + 1) % 2 == 1]
    low = [r for i, r in enumerate(per_second) if (i + 1) % 2 == 0]
    if not statistics.median(high) > 1.5 * statistics.median(low):
        fail(f"kbit/s over the seconds at {rates[1]}: {high}, at {rates[0]}: {low}")
    print(f"{len(changed)} rate changes in place, one encoder object, 0 skipped, keyframes from the GOP alone;"
          f" median kbit/s {statistics.median(low):.0f} at {rates[0]}, {statistics.median(high):.0f} at {rates[1]}")


def check_rate_change_refused(host, plugin_dir, counting_library, work):
    """A change while recording that the library refuses keeps the rate in
    force, and OBS's log says so; the file goes on at that rate."""
    out, report, log = record_with_one_encoder(
        host, plugin_dir, counting_library, work, {"bitrate": 600}, "with a change refused", size="320x240",
        env_extra={"KESTREL_COUNTED_REFUSE_RUNNING_COMMITS": "1"},
        extra=["--change-at", "2", "--change", json.dumps({"bitrate": 1500})])
    if "a commit while running refused" not in log:
        fail("the library was never asked for the change: " + log[-1500:])
    said = "bitrate change to 1500 kbit/s could not be made"
    if said not in log or "600 kbit/s stays" not in log:
        fail(f"OBS's log does not say '{said} ...: 600 kbit/s stays': " + log[-1500:])
    check_stream(out, "kestrel_h264")
    packets = ffprobe(out, "-select_streams", "v:0", "-show_entries", "packet=pts_time,size")["packets"]
    end = max(float(p["pts_time"]) for p in packets) - min(float(p["pts_time"]) for p in packets)
    after = rate_kbps(packets, 2.5, end - 3.0 / FPS)
    print(f"1500 asked while recording, refused: {after:.0f} kbit/s after it, 600 in force")
    if not 0.8 * 600 <= after <= 1.2 * 600:
        fail("the file's rate after the refused change is not the one in force")


def check_bitrate_clamp(host, plugin_dir, work):
    """A bit rate beyond what the library takes, at the start and while
    recording, becomes the nearest it takes: the log names both values and
    the file is coded at the one it names."""
    out = os.path.join(work, "recording.mkv")
    # The level is set, so that the change stays within it.
    done, report = run_host(host, plugin_dir, out, "kestrel_h264", {"bitrate": -5, "level": 50}, size="320x240",
                            extra=["--change-at", "2.5", "--change", json.dumps({"bitrate": 80000})])
    if done.returncode != 0:
        fail(f"host exited {done.returncode}: {done.stderr[-2000:]}")
    log = done.stdout + done.stderr
    for said in ("Bitrate -5 kbit/s: Kestrel takes 41 to 65535", "bitrate:      41\n",
                 "Bitrate 80000 kbit/s: Kestrel takes 41 to 65535", "bitrate 41 -> 65535 kbit/s"):
        if said not in log:
            fail(f"OBS's log does not say '{said.strip()}': " + log[-2500:])
    check_stream(out, "kestrel_h264")
    packets = ffprobe(out, "-select_streams", "v:0", "-show_entries", "packet=pts_time,size")["packets"]
    end = max(float(p["pts_time"]) for p in packets) - min(float(p["pts_time"]) for p in packets)
    before, after = rate_kbps(packets, 0.5, 2.4), rate_kbps(packets, 3.0, end - 3.0 / FPS)
    print(f"-5 asked: coded at 41, {before:.0f} kbit/s; 80000 asked: coded at 65535, {after:.0f} kbit/s")
    if not (before < 1000 and 0.85 * 65535 <= after <= 1.15 * 65535):
        fail("the file's rates are not those OBS's log names")


def psnr_against_source(path, dump, size):
    """Mean luma PSNR of the recording against the pictures the source gave,
    each found by the number in its top rows, which the PSNR leaves out."""
    width, height = (int(n) for n in size.split("x"))
    picture = width * height
    decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v", "-f", "rawvideo", "-pix_fmt", "gray",
                              "-"], capture_output=True, check=True).stdout
    with open(dump, "rb") as f:
        source = f.read()
    reference = bytearray()
    for at in range(0, len(decoded) - picture + 1, picture):
        number = sum(1 << i for i in range(min(width // 16, 62)) if decoded[at + 8 * width + 16 * i + 8] > 125)
        if (number + 1) * picture > len(source):
            fail(f"a recorded picture says it is number {number}, which the source never gave")
        reference += source[number * picture:(number + 1) * picture]
    crop = f"crop={width}:{height - 16}:0:16"
    raw = ["-f", "rawvideo", "-pix_fmt", "gray", "-s", size]
    ref_path, dec_path = path + ".ref", path + ".dec"
    with open(ref_path, "wb") as f:
        f.write(reference)
    with open(dec_path, "wb") as f:
        f.write(decoded)
    done = subprocess.run(["ffmpeg", "-v", "info", "-nostats", *raw, "-i", dec_path, *raw, "-i", ref_path,
                           "-lavfi", f"[0]{crop}[a];[1]{crop}[b];[a][b]psnr", "-f", "null", "-"],
                          capture_output=True, text=True, check=True)
    found = re.search(r"PSNR y:([\d.]+)", done.stderr)
    if not found:
        fail("ffmpeg gave no PSNR: " + done.stderr[-1000:])
    return float(found.group(1)), len(decoded) // picture


def check_crf_beside_x264(host, plugin_dir, work):
    """CRF in the pane codes as libx264's own CRF: the same pattern recorded
    by kestrel_h264 (balanced) and by obs_x264 (its default veryfast) at
    CRF 22 comes out within what x264 itself gives at that CRF, in size and
    in PSNR against the pictures the source gave. What x264 itself gives
    spans its own threading: obs_x264 with its frame threads and with one
    thread (x264's threads=1). Each run sees OBS's own timing, which changes
    the pictures it repeats or skips and so the size, by up to a fifth
    between runs of the same encoder; a CRF three steps away changes the
    size of this pattern by half or more."""
    size, crf, results = "640x360", 22, {}
    runs = (("kestrel_h264", {"rate_control": "CRF", "crf": crf, "speed": "balanced"}),
            ("obs_x264", {"rate_control": "CRF", "crf": crf, "preset": "veryfast"}),
            ("obs_x264 threads=1", {"rate_control": "CRF", "crf": crf, "preset": "veryfast", "x264opts": "threads=1"}))
    for name, settings in runs:
        encoder = name.split()[0]
        out, dump = os.path.join(work, f"{len(results)}.mkv"), os.path.join(work, f"{len(results)}.luma")
        done, report = run_host(host, plugin_dir, out, encoder, settings, size=size, extra=["--dump-source", dump])
        if done.returncode != 0:
            fail(f"{name}: host exited {done.returncode}: {done.stderr[-2000:]}")
        with open(out, "rb") as f:
            data = f.read()
        # libx264 writes its options into the first frame.
        if b"rc=crf" not in data or f"crf={crf}.0".encode() not in data:
            fail(f"{name}: the stream's x264 options say no CRF {crf}")
        packets = ffprobe(out, "-select_streams", "v:0", "-show_entries", "packet=size")["packets"]
        psnr, frames = psnr_against_source(out, dump, size)
        results[name] = (sum(int(p["size"]) for p in packets) * 8 / len(packets), psnr)
        print(f"{name} CRF {crf}: {results[name][0] / 1000:.1f} kbit per frame, PSNR {psnr:.2f} dB over {frames}"
              " frames")
    k_bits, k_psnr = results["kestrel_h264"]
    x264 = [v for k, v in results.items() if k != "kestrel_h264"]
    bits = (min(b for b, _ in x264), max(b for b, _ in x264))
    psnrs = (min(p for _, p in x264), max(p for _, p in x264))
    # A quarter and 0.3 dB beside x264's own span, for OBS's timing.
    if not (0.75 * bits[0] <= k_bits <= 1.25 * bits[1] and psnrs[0] - 0.3 <= k_psnr <= psnrs[1] + 0.3):
        fail(f"kestrel_h264 at CRF {crf}: {k_bits:.0f} bits per frame, {k_psnr:.2f} dB; x264 itself gives"
             f" {bits[0]:.0f} to {bits[1]:.0f} bits, {psnrs[0]:.2f} to {psnrs[1]:.2f} dB")


def check_colour(host, plugin_dir, work):
    """OBS's colour space and range become the stream's colour description,
    read from the coded stream alone: OBS's muxer writes OBS's colour into
    the container whatever the encoder coded."""
    for space, range_, wanted in (("709", "full", ("pc", "bt709", "bt709", "bt709")),
                                  ("601", "partial", ("tv", "smpte170m", "smpte170m", "smpte170m")),
                                  ("sRGB", "partial", ("tv", "bt709", "iec61966-2-1", "bt709")),
                                  ("2100PQ", "partial", ("tv", "bt2020", "smpte2084", "bt2020nc")),
                                  ("2100HLG", "full", ("pc", "bt2020", "arib-std-b67", "bt2020nc"))):
        out = os.path.join(work, f"colour_{space}.mkv")
        done, report = run_host(host, plugin_dir, out, "kestrel_h264", {}, size="320x240", seconds=1.0,
                                extra=["--colour-space", space, "--range", range_])
        if done.returncode != 0:
            fail(f"host exited {done.returncode}: {done.stderr[-2000:]}")
        elementary = out + ".h264"
        subprocess.run(["ffmpeg", "-v", "error", "-i", out, "-map", "0:v", "-c", "copy", "-bsf:v", "h264_mp4toannexb",
                        "-f", "h264", elementary], check=True)
        stream = ffprobe(elementary, "-select_streams", "v:0", "-show_entries",
                         "stream=color_range,color_primaries,color_transfer,color_space")["streams"][0]
        got = (stream.get("color_range"), stream.get("color_primaries"), stream.get("color_transfer"),
               stream.get("color_space"))
        if got != wanted:
            fail(f"OBS's {space} {range_}: the stream says {got}, not {wanted}")
        print(f"OBS's {space} {range_}: the stream says range {got[0]}, primaries {got[1]}, transfer {got[2]},"
              f" matrix {got[3]}")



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
        elif case == "update-at-start":
            check_update_at_start(host, plugin_dir, sys.argv[4], work)
        elif case == "rate-every-second":
            check_rate_every_second(host, plugin_dir, sys.argv[4], work)
        elif case == "rate-change-refused":
            check_rate_change_refused(host, plugin_dir, sys.argv[4], work)
        elif case == "bitrate-clamp":
            check_bitrate_clamp(host, plugin_dir, work)
        elif case == "crf-beside-x264":
            check_crf_beside_x264(host, plugin_dir, work)
        elif case == "colour":
            check_colour(host, plugin_dir, work)
        elif case == "odd-size":
            # An odd rescaled size, as the recording's Rescale Output gives one.
            done, report = run_host(host, plugin_dir, os.path.join(work, "r.mkv"), "kestrel_h264", {},
                                    extra=["--scale", "1279x719"], seconds=1.0)
            log = done.stdout + done.stderr
            if done.returncode != 3:
                fail(f"a 1279x719 recording was not refused (exit {done.returncode})")
            if "1279x719: width and height must be even" not in log or (report or {}).get("error", "").find(
                    "width and height must be even") < 0:
                fail("OBS's log and the output's error do not say why: " + log[-1500:] + f" {report}")
            print("1279x719: refused, OBS's log and the output's error say width and height must be even")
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

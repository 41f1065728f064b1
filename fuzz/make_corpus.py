#!/usr/bin/env python3
"""Writes the seed corpus: short host programs for host_calls_fuzzer and
parameter sets for runtime_params_fuzzer, encoded the way libFuzzer's
FuzzedDataProvider reads them (integers from the end of the input, most
significant byte first; raw bytes from the front)."""
import os
import sys


class Program:
    def __init__(self):
        self.tail = []  # bytes in the order the provider consumes them
        self.front = b""

    def int(self, value, low, high):
        span = high - low
        v = value - low
        assert 0 <= v <= span, (value, low, high)
        n = 0
        while n < 8 and (span >> (8 * n)) > 0:
            n += 1
        self.tail += list(v.to_bytes(n, "big")) if n else []
        return self

    def i32(self, value):
        # ConsumeIntegral<int32_t> counts from the lowest value.
        return self.int(value, -(1 << 31), (1 << 31) - 1)

    def bool(self, value):
        return self.int(1 if value else 0, 0, 255)

    def data(self):
        return self.front + bytes(reversed(self.tail))


# host_calls_fuzzer: the operations and their arguments.
OP = dict(format=0, setprop=1, getprop=2, commit=3, reset=4, bufcb=5, outcb=6, start=7, stop=8,
          encode=9, encode_fmt=12, flush=13, info=14, callback=15)
KEYS = ["profile", "level", "gop", "bframes", "refs", "rc", "maxkbps", "targetkbps", "piccoding",
        "search", "width", "height", "framerate", "aspectw", "aspecth", "hardware", "iopattern",
        "implement"]


def fmt(p, w, h, layout=0, rate=2500):
    p.int(0 if layout == 0 else 5, 0, 9)
    p.int(1, 0, 15).int(w, 8, 64)
    p.int(1, 0, 15).int(h, 8, 48)
    p.int(4, -1, 20).int(3, -1, 20)
    p.int(0 if rate == 0 else 3, 0, 7)


def frames(p, count, obj=None, two=False):
    if two:
        p.bool(obj)
    p.int(OP["encode"], 0, 15).int(count, 1, 6)
    for i in range(count):
        p.int(5, 0, 9).int(1, 0, 15).i32(1000 + i).i32(i)


def op(p, name, obj=None, two=False):
    if two:
        p.bool(obj)
    return p.int(OP[name], 0, 15)


def setprop(p, key, value, obj=None, two=False):
    op(p, "setprop", obj, two)
    p.int(KEYS.index(key), 0, len(KEYS) + 1).int(0, 0, 3).i32(value).bool(True)


def host_seeds():
    seeds = {}
    p = Program().bool(False)
    op(p, "start"); frames(p, 6); frames(p, 4); op(p, "flush")
    seeds["start_encode_flush"] = p

    p = Program().bool(False)
    setprop(p, "bframes", 0); op(p, "commit"); op(p, "start"); frames(p, 6); op(p, "flush")
    seeds["no_b_frames_in_order"] = p

    p = Program().bool(False)
    op(p, "start"); frames(p, 3)
    op(p, "format"); p.int(1, 0, 15); fmt(p, 48, 32, layout=1)
    frames(p, 3); setprop(p, "gop", 12); op(p, "commit"); frames(p, 2)
    op(p, "encode_fmt"); fmt(p, 64, 48); p.int(3, 0, 9).int(1, 0, 15).i32(7).i32(99)
    frames(p, 2); op(p, "flush")
    seeds["format_change_and_commit_running"] = p

    p = Program().bool(True)
    op(p, "start", 0, True); op(p, "start", 1, True)
    frames(p, 3, 0, True); frames(p, 3, 1, True); op(p, "stop", 0, True); op(p, "start", 0, True)
    frames(p, 2, 0, True); op(p, "flush", 1, True)
    seeds["two_objects"] = p

    p = Program().bool(False)
    setprop(p, "iopattern", 1); op(p, "commit"); op(p, "start"); frames(p, 5); op(p, "flush")
    seeds["video_memory"] = p

    p = Program().bool(False)
    op(p, "bufcb"); p.int(2, 0, 5).int(2, 1, 4); op(p, "start"); frames(p, 6); op(p, "flush")
    seeds["refused_buffers"] = p

    p = Program().bool(False)
    op(p, "start"); setprop(p, "width", 640); setprop(p, "hardware", 1); op(p, "reset")
    frames(p, 2); op(p, "info").int(3, 0, 3); op(p, "flush")
    seeds["read_only_keys_and_reset"] = p

    # Calls from inside a callback: armed, then made at the first delivery of
    # the Flush that follows.
    p = Program().bool(False)
    setprop(p, "bframes", 0); op(p, "commit"); op(p, "start"); frames(p, 4)
    op(p, "callback").bool(True)  # from the output callback
    op(p, "flush"); p.int(1, 0, 15); op(p, "format"); p.int(1, 0, 15); fmt(p, 64, 48, layout=1)
    frames(p, 3); op(p, "flush")
    seeds["format_change_from_output_callback"] = p

    p = Program().bool(False)
    setprop(p, "bframes", 0); op(p, "commit"); op(p, "start"); frames(p, 4)
    op(p, "callback").bool(False)  # from the buffer request
    op(p, "flush"); p.int(1, 0, 15); op(p, "stop")
    op(p, "start"); frames(p, 3); op(p, "flush")
    seeds["stop_from_buffer_request"] = p
    return seeds


PARAM_BYTES = 208  # sizeof(mfxVideoParam)


def runtime_seeds():
    seeds = {}
    for name, w, h, rc in [("cqp_64x48", 4, 3, 2), ("cbr_128x96", 8, 6, 0), ("vbr_odd_crop", 2, 2, 1)]:
        p = Program()
        p.front = bytes(PARAM_BYTES)
        p.bool(False)  # keep NumExtParam as given (zero)
        p.int(1, 0, 7).int(w, 0, 8).int(h, 0, 6).int(0, 0, 4).int(0, 0, 4)
        p.int(16 * w - (2 if name.endswith("crop") else 0), 0, 16 * w + 2).int(16 * h, 0, 16 * h + 2)
        p.int(1, 0, 3).int(1, 0, 4)
        p.bool(True).int(25, 1, 60).int(rc, 0, 3).int(500, 0, 2000).int(1000, 0, 4000)
        p.int(30, 0, 60).int(1, 0, 4).int(7, 0, 8)
        p.bool(False).int(4, 0, 6)  # full-size bitstream, four frames and a drain
        for stamp in range(5):
            p.int(stamp, 0, (1 << 64) - 1)
        seeds[name] = p
    return seeds


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    for target, seeds in (("host_calls", host_seeds()), ("runtime_params", runtime_seeds())):
        folder = os.path.join(root, target)
        os.makedirs(folder, exist_ok=True)
        for name, program in seeds.items():
            with open(os.path.join(folder, name), "wb") as out:
                out.write(program.data())
    return 0


if __name__ == "__main__":
    sys.exit(main())

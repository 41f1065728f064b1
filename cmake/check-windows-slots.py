#!/usr/bin/env python3
"""Reads the table of the encoder object out of Kestrel_x64.dll and checks
that it is the fourteen-slot table a host compiled with MSVC calls: slot 0 the
deleting destructor, then the thirteen operations in their fixed order.

usage: check-windows-slots.py DLL [NM [OBJDUMP]]
"""
import struct
import subprocess
import sys

SLOTS = [
    "DeletingDestructor(unsigned int)",
    "SetInputFormat(",
    "GetInfo(",
    "SetProperty(",
    "GetProperty(",
    "GetPropertyDefault(",
    "ResetProperties()",
    "CommitProperties()",
    "SetBufferCallback(",
    "SetOutputCallback(",
    "Start()",
    "Stop()",
    "EncodeFrame(",
    "Flush()",
]
TABLE = "vtable for CIntelKestrel"


def main():
    dll = sys.argv[1]
    nm = sys.argv[2] if len(sys.argv) > 2 else "x86_64-w64-mingw32-nm"
    objdump = sys.argv[3] if len(sys.argv) > 3 else "x86_64-w64-mingw32-objdump"

    names = {}
    table = None
    for line in subprocess.run([nm, "-C", dll], capture_output=True, text=True, check=True).stdout.splitlines():
        fields = line.split(None, 2)
        if len(fields) < 3:
            continue
        try:
            address = int(fields[0], 16)
        except ValueError:
            continue
        name = fields[2]
        if name == TABLE:
            table = address
        # Section symbols share addresses with the functions at their start.
        if not name.startswith("."):
            names.setdefault(address, name)
    if table is None:
        sys.exit(f"{dll}: no '{TABLE}' in the symbol table")

    # Offset to top and type information come first; slot 0 follows.
    first, count = table + 16, len(SLOTS)
    dump = subprocess.run(
        [objdump, "-s", "-j", ".rdata", f"--start-address={first}", f"--stop-address={first + 8 * count}", dll],
        capture_output=True, text=True, check=True).stdout
    data = b""
    for line in dump.splitlines():
        fields = line.split()
        if len(fields) < 2 or len(fields[0]) < 8:
            continue
        try:
            int(fields[0], 16)
        except ValueError:
            continue
        for word in fields[1:5]:
            if len(word) == 8:
                try:
                    data += bytes.fromhex(word)
                except ValueError:
                    break
    if len(data) < 8 * count:
        sys.exit(f"{dll}: could not read the {count} slots of '{TABLE}'")

    wrong = 0
    for slot, entry in enumerate(struct.unpack(f"<{count}Q", data[: 8 * count])):
        name = names.get(entry, hex(entry))
        want = "CIntelKestrel::" + SLOTS[slot]
        if not name.startswith(want):
            print(f"{dll}: slot {slot} holds {name}, not {want}...", file=sys.stderr)
            wrong += 1
    if wrong:
        sys.exit(1)
    print(f"{dll}: slots 0 to {count - 1} as a host compiled with MSVC calls them")


if __name__ == "__main__":
    main()

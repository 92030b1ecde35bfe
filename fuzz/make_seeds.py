#!/usr/bin/env python3
"""Writes the hand-written seed sequences into fuzz/corpus, encoded as
callback_fuzz.cpp decodes its input."""
import os
import sys

PATHS = ["\\a", "\\A", "\\b", "\\d", "\\D\\a", "\\d\\e", "\\d\\e\\f", "\\d\\E\\F", "\\c.x",
         "\\C.X", "\\", "\\d\\b"]
SUPERSEDE, OPEN, CREATE, OPEN_IF, OVERWRITE, OVERWRITE_IF = range(6)
OFFSETS = [0, 1, 2, 8191, 8192, 8193, 4095, 4096, 65535, 65536, 100000, 1 << 20, (1 << 20) + 1,
           3 << 20, (1 << 25) - 5, (1 << 25) + 3]


def create(path, disposition, kind, slot):
    """kind: 'dir', 'file' or None (either)."""
    for b in range(256):
        if (b % 6 == disposition and bool(b & 0x10) == (kind == "dir")
                and bool(b & 0x20) == (kind == "file") and b >> 6 == slot):
            return [0, PATHS.index(path), b]
    raise ValueError("no encoding")


def offset(value):
    return [OFFSETS.index(value)]


def length(n):
    assert n < 200
    return [n]


def write(slot, at, n, flags=0):  # flags 1: paging I/O, 2: at the end of the file
    return [2, slot, flags * 4 + (flags & 3)] + offset(at) + length(n)


def read(slot, at, n):
    return [4, slot] + offset(at) + length(n)


def end_of_file(slot, at):
    return [5, slot] + offset(at)


def allocation(slot, at):
    return [6, slot] + offset(at)


def move(slot, path, replace):
    return [7, slot, PATHS.index(path), int(replace)]


def delete(slot):
    return [8, slot]


def close(slot):
    return [9, slot]


def inspect(slot):
    return [10, slot]


def fault(read_transfer, nth, times=1):
    return [11, int(read_transfer) | ((nth - 1) << 1) | ((times - 1) << 4)]


SEEDS = {
    # Create, write, read, close, open again in another case, read past the end.
    "write-read": create("\\a", CREATE, "file", 0) + write(0, 0, 100) + read(0, 0, 100)
    + close(0) + create("\\A", OPEN, None, 0) + read(0, 1, 150) + read(0, 65536, 10),
    # A write across the chunk boundary, read back, cut, grow, read.
    "chunk-edge": create("\\b", OPEN_IF, "file", 1) + write(1, (1 << 25) - 5, 100)
    + read(1, (1 << 25) - 5, 100) + end_of_file(1, 8193) + end_of_file(1, 65536)
    + read(1, 8191, 50),
    # Directories, a file below them, rename over another, delete, list.
    "tree-moves": create("\\d", CREATE, "dir", 0) + create("\\d\\e", CREATE, "dir", 1)
    + create("\\d\\e\\f", CREATE, "file", 2) + write(2, 1, 50)
    + create("\\b", CREATE, "file", 3) + move(2, "\\b", True) + inspect(0) + delete(1)
    + read(2, 0, 60) + move(0, "\\c.x", False) + inspect(0),
    # Four files past the chunk edge fill more chunks than there are cache
    # slots; transfer faults then hit the evictions and fetches.
    "faults": create("\\a", CREATE, "file", 0) + write(0, (1 << 25) + 3, 150)
    + create("\\b", CREATE, "file", 1) + write(1, (1 << 25) + 3, 100)
    + create("\\c.x", CREATE, "file", 2) + write(2, (1 << 25) + 3, 100)
    + create("\\d", CREATE, "file", 3) + write(3, (1 << 25) + 3, 100) + fault(False, 1)
    + write(0, 0, 120) + fault(True, 1) + read(1, 3 << 20, 100) + read(0, 0, 120)
    + read(3, (1 << 25) + 3, 100) + close(0),
    # Overwrite in another case, allocation changes, paging and end-of-file writes.
    "overwrite": create("\\c.x", CREATE, "file", 0) + write(0, 8191, 80) + close(0)
    + create("\\C.X", OVERWRITE_IF, None, 0) + read(0, 0, 16) + write(0, 0, 64)
    + allocation(0, 8192) + write(0, 1, 64, flags=1) + write(0, 0, 30, flags=2)
    + allocation(0, 2) + read(0, 0, 100),
}

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
os.makedirs(out, exist_ok=True)
for name, ops in SEEDS.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes(ops))

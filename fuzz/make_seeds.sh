#!/usr/bin/env bash
# Writes the hand-written seed sequences into fuzz/corpus. One byte picks the
# request (its value mod 12), the next bytes its arguments; see
# callback_fuzz.cpp for the decoding.
set -euo pipefail
out=${1:-$(dirname "$0")/corpus}
mkdir -p "$out"
seed() { printf "$2" >"$out/$1"; }
# Create, write, read, close, open again, read past the end.
seed write-read '\x00\x00\x22\x02\x00\x00\x00\x64\x04\x00\x00\x64\x09\x00\x00\x00\x21\x04\x00\x00\x96'
# A write across the chunk boundary, read back, cut, read.
seed chunk-edge '\x00\x02\x63\x02\x01\x00\x06\x64\x04\x01\x06\x64\x05\x01\x02\x04\x01\x00\x32'
# Directories, a file below them, rename over another, delete a directory.
seed tree-moves '\x00\x03\x12\x00\x05\x52\x00\x06\xa2\x02\x02\x00\x01\x32\x07\x02\x02\x01\x08\x01\x09\x00\x04\x02\x00\x3c'
# Transfer faults around writes and reads far into the file.
seed faults '\x00\x00\x22\x0b\x00\x02\x00\x00\x07\x96\x04\x00\x07\x96\x0b\x01\x04\x00\x06\x96\x09\x00'
# Overwrite in another case, allocation and paging writes.
seed overwrite '\x00\x08\x22\x02\x00\x00\x02\x50\x09\x00\x00\x09\x25\x04\x00\x00\x10\x06\x00\x03\x02\x00\x01\x00\x40\x04\x00\x00\x40'

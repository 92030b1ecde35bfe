#!/usr/bin/env bash
# The ceiling that keeps its bytes gives back what was written, served by one
# thread and by several: a copy read back whole, random O_DIRECT writes
# checked by fio, a shrink and a regrowth that must read as zeros, a listing,
# and removal. Exit 77 (skipped) without root and /dev/fuse.
#   keepfs_smoke.sh PATH_TO_orbelune-keepfs
set -euo pipefail
keepfs=$1
if [[ ! -w /dev/fuse || $(id -u) -ne 0 ]]; then
  echo "skipped: needs root and /dev/fuse"
  exit 77
fi
work=$(mktemp -d /tmp/orbelune-keepfs-XXXXXX)
pid=
cleanup() {
  if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; fi
  umount -l "$work/mnt" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

for threads in 1 3; do
  mkdir -p "$work/mnt"
  "$keepfs" --threads "$threads" -f "$work/mnt" &
  pid=$!
  for _ in $(seq 200); do
    grep -q " $work/mnt " /proc/self/mounts && break
    sleep 0.05
  done
  mnt=$work/mnt
  # An odd length, so the last piece ends inside a page.
  head -c 3000001 /dev/urandom >"$work/source"
  cp "$work/source" "$mnt/copy"
  cmp "$work/source" "$mnt/copy" || fail "copy read back differs ($threads threads)"
  if command -v fio >/dev/null; then
    fio --name=verify --filename="$mnt/random" --size=8M --rw=randwrite --bs=4k --direct=1 \
      --ioengine=psync --numjobs=1 --verify=crc32c --do_verify=1 --verify_state_save=0 >"$work/fio.log" 2>&1 ||
      fail "fio found other bytes ($threads threads): $(tail -5 "$work/fio.log")"
  fi
  # Shrunk to 10 bytes and grown again: the first 10 stay, the rest are zeros.
  truncate -s 10 "$mnt/copy"
  truncate -s 20000 "$mnt/copy"
  cmp -n 10 "$work/source" "$mnt/copy" || fail "shrink lost the bytes before the end"
  [[ $(tail -c 19990 "$mnt/copy" | tr -d '\0' | wc -c) -eq 0 ]] || fail "regrown bytes are not zeros"
  mkdir "$mnt/dir"
  : >"$mnt/dir/empty"
  [[ $(ls "$mnt" | tr '\n' ' ') == "copy dir random " ]] || fail "listing: $(ls "$mnt")"
  rmdir "$mnt/dir" 2>/dev/null && fail "a directory with a file in it was removed"
  rm "$mnt/dir/empty" "$mnt/copy" "$mnt/random"
  rmdir "$mnt/dir"
  [[ -z $(ls "$mnt") ]] || fail "left after removal: $(ls "$mnt")"
  kill "$pid"
  wait "$pid" || fail "keepfs ended with status $? on SIGTERM"
  pid=
  ! grep -q " $mnt " /proc/self/mounts || fail "still mounted after SIGTERM"
done
echo "keepfs keeps its bytes"

#!/usr/bin/env bash
# The swap unit's script on a real drive (--size 256M, simulated device), with
# the kernel's swap table played by two small stand-ins, so that no swap is
# ever turned on here: start makes the file, the loop device and its swap
# signature and asks for swapon at the priority set; stop refuses, leaving
# the drive running, while swapoff fails, and once it succeeds detaches,
# removes and stops the drive; a start whose swapon fails undoes itself.
# Usage: swap_unit_test.sh ORBELUNE_SWAP_SCRIPT ORBELUNE. Exit 77: skipped.
set -uo pipefail
script=$(realpath "$1")
export ORBELUNE
ORBELUNE=$(realpath "$2")

if [[ $EUID -ne 0 || ! -w /dev/fuse || ! -e /dev/loop-control ]]; then
  echo "needs root, /dev/fuse and loop devices" >&2
  exit 77
fi

work=$(mktemp -d /tmp/orbelune-swap-test-XXXXXX)
export ORBELUNE_SWAP_DIR=$work/state ORBELUNE_SWAP_DEFAULTS=$work/defaults
export ORBELUNE_SWAPS=$work/swaps ORBELUNE_SWAPON=$work/swapon ORBELUNE_SWAPOFF=$work/swapoff
mount_point=$ORBELUNE_SWAP_DIR/drive
file=$mount_point/swapfile
drive=
cleanup() {
  for loop in $(losetup -n -O NAME -j "$file" 2>/dev/null); do losetup -d "$loop"; done
  if [[ -n $drive ]]; then
    kill "$drive" 2>/dev/null
    wait "$drive" 2>/dev/null
  fi
  if mountpoint -q "$mount_point" 2>/dev/null; then umount -l "$mount_point"; fi
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/defaults" <<'END'
ORBELUNE_SWAP_SIZE=256M
ORBELUNE_SWAP_PRIORITY=77
ORBELUNE_SWAP_OPTIONS="--sim-opencl none"
END
: >"$work/swaps"
# swapon --priority P DEVICE, and swapoff DEVICE, on the stand-in table.
cat >"$work/swapon" <<END
#!/bin/sh
[ ! -e "$work/swapon-fails" ] || { echo "swapon: \$3: Invalid argument" >&2; exit 1; }
echo "\$3 partition 0 0 \$2" >>"$work/swaps"
END
cat >"$work/swapoff" <<END
#!/bin/sh
[ ! -e "$work/swapoff-fails" ] || { echo "swapoff: \$1: Cannot allocate memory" >&2; exit 1; }
grep -v "^\$1 " "$work/swaps" >"$work/swaps.new"; mv "$work/swaps.new" "$work/swaps"
END
chmod +x "$work/swapon" "$work/swapoff"

fail() {
  echo "swap_unit_test: $*" >&2
  exit 1
}

run_drive() {
  "$script" run 2>"$work/drive.log" &
  drive=$!
}

echo "== start"
run_drive
"$script" start 2>"$work/start.log" || fail "start failed: $(cat "$work/start.log" "$work/drive.log")"
loop=$(losetup -n -O NAME -j "$file")
[[ -n $loop ]] || fail "no loop device over $file"
[[ $(losetup -n -O DIO "$loop" | tr -d ' ') == 1 ]] || fail "$loop does not use direct I/O"
grep -q "^$loop partition 0 0 77$" "$work/swaps" || fail "swapon not asked at priority 77: $(cat "$work/swaps")"
[[ $(dd if="$file" bs=1 skip=4086 count=10 status=none) == SWAPSPACE2 ]] || fail "no swap signature"
size=$(stat -c %s "$file")
((size >= 64 << 20 && size % (1 << 20) == 0)) || fail "swap file of $size bytes"
grep -q "Locked memory\|memory locked" "$work/drive.log" || fail "the drive did not lock its memory: $(cat "$work/drive.log")"

echo "== stop while swapoff fails"
touch "$work/swapoff-fails"
if "$script" stop 2>"$work/stop.log"; then fail "stop succeeded although swapoff failed"; fi
grep -q "swapoff $loop failed; the drive keeps running" "$work/stop.log" || fail "$(cat "$work/stop.log")"
kill -0 "$drive" 2>/dev/null || fail "the drive ended although swapoff failed"
mountpoint -q "$mount_point" || fail "the drive was unmounted although swapoff failed"
[[ $(losetup -n -O NAME -j "$file") == "$loop" ]] || fail "the loop device went although swapoff failed"

echo "== stop"
rm "$work/swapoff-fails"
"$script" stop || fail "stop failed once swapoff succeeded"
wait "$drive"
status=$?
drive=
((status == 0)) || fail "the drive ended with status $status: $(cat "$work/drive.log")"
[[ ! -s $work/swaps ]] || fail "swap left on: $(cat "$work/swaps")"
[[ -z $(losetup -n -O NAME -j "$file" 2>/dev/null) ]] || fail "a loop device is left"
mountpoint -q "$mount_point" && fail "the drive is still mounted"

echo "== a start whose swapon fails"
touch "$work/swapon-fails"
run_drive
if "$script" start 2>"$work/start.log"; then fail "start succeeded although swapon failed"; fi
grep -q "swapon .* failed; undoing the start" "$work/start.log" || fail "$(cat "$work/start.log")"
wait "$drive"
drive=
[[ -z $(losetup -n -O NAME -j "$file" 2>/dev/null) ]] || fail "a loop device is left"
mountpoint -q "$mount_point" && fail "the drive is still mounted"
echo "swap_unit_test: passed"

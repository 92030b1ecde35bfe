#!/usr/bin/env bash
# ext4 on a loop device over a 256 MiB file on the drive, attached once
# through the page cache and once with direct I/O: mkfs.ext4, mount, fio
# writes with crc32c checks, unmount, e2fsck -fn clean. Then the drive is
# unmounted and mounted again through its control socket (files kept), and
# over a fresh attach e2fsck is still clean and fio finds every block intact.
# The drive refuses that unmount while a loop device is attached.
set -euo pipefail
source "$(dirname "$0")/drive.sh"
source "$(dirname "$0")/loop.sh"
for tool in mkfs.ext4 e2fsck fio; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

start_drive 512M
image=$drive_dir/ext4.img
fallocate -l 256M "$image"
ext4_dir=$(mktemp -d /tmp/orbelune-ext4-XXXXXX)
loop_mounts+=("$ext4_dir")
control() { XDG_RUNTIME_DIR=$drive_home "$ORBELUNE" "$@"; }

# fio_ext4 NAME [fio options...]: 24 MiB written by O_DIRECT random writes
# with crc32c headers in every block, checked as it goes and at the end;
# with --verify_only it checks what an earlier run with NAME wrote.
fio_ext4() {
  local name=$1
  shift
  run_fio --directory="$ext4_dir" --name="$name" --filename="$name" --ioengine=psync --direct=1 \
    --rw=randwrite --bsrange=4k-128k --size=24M --randseed=24 --verify=crc32c --verify_fatal=1 \
    --verify_backlog=64 "$@" >/dev/null
}

fsck_clean() {
  local out
  out=$(timeout 120 e2fsck -fn "$1" 2>&1) || { echo "$out" >&2; fail "e2fsck -fn $1 ($2) found errors"; }
}

# pass DIRECT_IO: attach, mount, write and check, unmount, fsck, detach.
pass() {
  local dio=$1
  attach_loop "$image" --direct-io="$dio"
  [[ $(cat "/sys/block/${loop_dev#/dev/}/loop/dio") == "$([[ $dio == on ]] && echo 1 || echo 0)" ]] ||
    fail "losetup --direct-io=$dio did not take"
  timeout 60 mount "$loop_dev" "$ext4_dir" || fail "mount of ext4 on $loop_dev failed"
  fio_ext4 "dio-$dio"
  timeout 60 umount "$ext4_dir" || fail "umount of ext4 on $loop_dev failed"
  fsck_clean "$loop_dev" "direct I/O $dio"
  detach_loop "$loop_dev"
  echo "direct I/O $dio: ext4 written, checked and clean"
}

attach_loop "$image"
timeout 120 mkfs.ext4 -q -F "$loop_dev" || fail "mkfs.ext4 on $loop_dev failed"
# The drive refuses to unmount under an attached loop device, which would
# fail from then on, and names it.
if out=$(control unmount 2>&1); then fail "orbelune unmount went ahead under $loop_dev"; fi
grep -q "$loop_dev ($image)" <<<"$out" || fail "the refusal does not name $loop_dev: $out"
is_mounted "$drive_dir" || fail "the drive was unmounted under $loop_dev"
detach_loop "$loop_dev"
pass off
pass on

control unmount >/dev/null || fail "orbelune unmount failed"
is_mounted "$drive_dir" && fail "the drive stayed mounted after orbelune unmount"
control mount >/dev/null || fail "orbelune mount failed"
await_mount "$drive_dir"
[[ $(stat -c %s "$image") == $((256 << 20)) ]] || fail "the image file changed size across the remount"

attach_loop "$image" --direct-io=on
fsck_clean "$loop_dev" "after the drive's remount"
timeout 60 mount "$loop_dev" "$ext4_dir" || fail "mount of ext4 after the remount failed"
for name in dio-off dio-on; do fio_ext4 "$name" --verify_only; done
timeout 60 umount "$ext4_dir"
fsck_clean "$loop_dev" "after reading back"
detach_loop "$loop_dev"
echo "after the drive's unmount and mount: e2fsck clean, every block intact"
stop_drive
echo "ext4 on a loop device over the drive passed"

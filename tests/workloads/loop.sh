# Sourced after drive.sh by the loop-device workloads: attaches loop devices
# over files on the drive and takes them away again, with whatever is mounted
# on them (and the directories in loop_mounts) or swapped to them, at exit. Exits 77 (skipped) when this machine
# cannot attach a loop device at all.

loop_devices=()
loop_mounts=()

# attach_loop FILE [losetup options...]: the device in $loop_dev.
attach_loop() {
  loop_dev=$(timeout 30 losetup --find --show "${@:2}" "$1") || fail "losetup ${*:2} $1 failed"
  loop_devices+=("$loop_dev")
}

# detach_loop DEV: the kernel lets go of the file only once this returns.
detach_loop() {
  timeout 30 losetup -d "$1" || fail "losetup -d $1 failed"
  local d kept=()
  for d in "${loop_devices[@]}"; do [[ $d == "$1" ]] || kept+=("$d"); done
  loop_devices=("${kept[@]}")
}

cleanup_loops() {
  local m d
  for m in "${loop_mounts[@]}"; do
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
    rmdir "$m" 2>/dev/null || true
  done
  for d in "${loop_devices[@]}"; do
    swapoff "$d" 2>/dev/null || true
    losetup -d "$d" 2>/dev/null || true
  done
  loop_devices=()
  cleanup_drive
}
trap cleanup_loops EXIT

# A loop device over a small file in /tmp shows whether this machine (or
# container) lets us attach one at all.
loop_probe() {
  local file dev
  file=$(mktemp /tmp/orbelune-loop-probe-XXXXXX)
  truncate -s 1M "$file"
  if ! command -v losetup >/dev/null || ! dev=$(losetup --find --show "$file" 2>&1); then
    rm -f "$file"
    echo "skipped: cannot attach a loop device here (${dev:-no losetup})"
    exit 77
  fi
  losetup -d "$dev"
  rm -f "$file"
}
loop_probe

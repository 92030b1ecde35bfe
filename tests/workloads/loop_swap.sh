#!/usr/bin/env bash
# Swap on a loop device over a 128 MiB file on the drive (a file on the
# FUSE mount itself cannot be swapped to: the kernel finds no block map for
# it and answers EINVAL, "swapfile has holes"). A process in a cgroup limited
# to 64 MiB fills and checks 160 MiB, so that at least 96 MiB of it goes to
# the drive and comes back; every word must check out, swapoff must succeed
# and the drive must stop cleanly. The memory pressure stays inside that
# cgroup: the drive's own process never has to swap.
set -euo pipefail
source "$(dirname "$0")/drive.sh"
source "$(dirname "$0")/loop.sh"
[[ -n ${MEMCHECK:-} && -x $MEMCHECK ]] || fail "MEMCHECK does not name orbelune-memcheck"
limit_mib=64
fill_mib=160

# The cgroup: v2 with the memory controller, else v1's memory hierarchy.
group=
cleanup_swap() {
  if [[ -n $group && -d $group ]]; then
    local pid
    for pid in $(cat "$group/cgroup.procs" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    for _ in $(seq 50); do rmdir "$group" 2>/dev/null && break; sleep 0.1; done
  fi
  cleanup_loops
}
trap cleanup_swap EXIT
if grep -qw memory /sys/fs/cgroup/cgroup.controllers 2>/dev/null; then
  grep -qw memory /sys/fs/cgroup/cgroup.subtree_control ||
    echo +memory >/sys/fs/cgroup/cgroup.subtree_control 2>/dev/null ||
    { echo "skipped: cannot enable the cgroup v2 memory controller"; exit 77; }
  group=/sys/fs/cgroup/orbelune-swap-$$
  limit_file=memory.max
elif [[ -w /sys/fs/cgroup/memory/cgroup.procs ]]; then
  group=/sys/fs/cgroup/memory/orbelune-swap-$$
  limit_file=memory.limit_in_bytes
else
  echo "skipped: no writable cgroup memory controller (v2 memory.max or v1 memory.limit_in_bytes)"
  exit 77
fi
mkdir "$group" 2>/dev/null || { echo "skipped: cannot make the cgroup $group"; exit 77; }
echo $((limit_mib << 20)) >"$group/$limit_file" ||
  { echo "skipped: cannot set $limit_file in $group"; exit 77; }
# v2 may carry a swap limit of its own from the parent's defaults.
[[ ! -w $group/memory.swap.max ]] || echo max >"$group/memory.swap.max"

start_drive 512M
swapfile=$drive_dir/swap.img
# Every byte written, as swap must never meet a short file.
dd if=/dev/zero of="$swapfile" bs=1M count=128 status=none conv=fsync
chmod 600 "$swapfile"
attach_loop "$swapfile" --direct-io=on
mkswap "$loop_dev" >/dev/null || fail "mkswap $loop_dev failed"
if ! out=$(swapon -p 32000 "$loop_dev" 2>&1); then
  echo "skipped: swapon $loop_dev was refused here: $out"
  exit 77
fi
echo "swap on $loop_dev (priority 32000) over $swapfile"

# The worker joins the cgroup before it starts; timeout bounds a hang.
status=0
out=$(timeout 180 sh -c 'echo $$ >"$1/cgroup.procs" && exec "$2" "$3" "$4"' sh \
  "$group" "$MEMCHECK" "$fill_mib" "$loop_dev" 2>&1) || status=$?
echo "$out"
((status == 0)) || fail "the process in the cgroup failed (status $status)"
used=$(sed -n 's/^swap used on .*: \([0-9-]*\) KiB$/\1/p' <<<"$out")
# The cgroup holds at most limit_mib; the rest must have gone to the drive.
((used >= (fill_mib - limit_mib) * 1024 * 3 / 4)) ||
  fail "only ${used} KiB went to swap on $loop_dev; the pressure did not reach it"

timeout 60 swapoff "$loop_dev" || fail "swapoff $loop_dev failed"
detach_loop "$loop_dev"
stop_drive
echo "${fill_mib} MiB checked through a ${limit_mib} MiB cgroup with ${used} KiB on the drive's swap"

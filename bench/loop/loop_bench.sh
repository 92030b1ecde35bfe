#!/usr/bin/env bash
# Random 4 KiB reads and writes with O_DIRECT (fio, psync, one job) on a loop
# device over a FILE_MiB file on the drive, beside the same on a loop device
# over a file in tmpfs, both attached with direct I/O, taken in turn ROUNDS
# times; prints the medians in IOPS and the drive's ratio to tmpfs. Needs
# root, /dev/fuse and loop devices.
#   bench/loop/loop_bench.sh [BUILD_DIR] [FILE_MiB]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
mib=${2:-256}
rounds=${ROUNDS:-3}
seconds=${RR_SECONDS:-10}

echo "== machine: $(nproc) cores, kernel $(uname -r); OpenCL: POCL_DEVICES=${POCL_DEVICES:-(unset)}"
echo "== load before: $(uptime | sed 's/.*load average/load average/')"
cmake --build "$build" --target orbelune orbelune-bridge >/dev/null
ORBELUNE=$(realpath "$build")/src/programs/linux/orbelune
source tests/workloads/drive.sh
source tests/workloads/loop.sh
tmpfs_dir=$(mktemp -d /tmp/orbelune-bench-XXXXXX)
loop_mounts+=("$tmpfs_dir")
trap 'cleanup_loops; rmdir "$tmpfs_dir" 2>/dev/null || true' EXIT

start_drive $((mib * 2))M
mount -t tmpfs -o size=$((mib + 16))m tmpfs "$tmpfs_dir"
declare -A dev
for m in drive tmpfs; do
  file=$([[ $m == drive ]] && echo "$drive_dir" || echo "$tmpfs_dir")/loop.img
  # Written whole, so that reads meet real bytes on both.
  dd if=/dev/urandom of="$file" bs=1M count="$mib" status=none
  attach_loop "$file" --direct-io=on
  dev[$m]=$loop_dev
  echo "$m: $loop_dev over $file, direct I/O $(cat "/sys/block/${loop_dev#/dev/}/loop/dio")"
done

# IOPS of one run: terse version 3, field 8 for reads, 49 for writes.
iops() {
  fio --name=job --filename="$1" --ioengine=psync --direct=1 --bs=4k --rw="$2" --size=${mib}M \
    --time_based --runtime="$seconds" --output-format=terse --terse-version=3 |
    awk -F';' -v rw="$2" '{print (rw == "randread") ? $8 : $49}'
}
median() { tr ' ' '\n' | awk 'NF' | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

echo "== random 4 KiB I/O, O_DIRECT, on loop devices (--direct-io=on) over ${mib} MiB files," \
  "${seconds} s each, median of $rounds"
printf '%-20s %12s %12s %12s\n' "" "drive IOPS" "tmpfs IOPS" "drive/tmpfs"
for rw in randread randwrite; do
  declare -A runs=()
  for ((r = 0; r < rounds; r++)); do
    for m in drive tmpfs; do runs[$m]+="$(iops "${dev[$m]}" "$rw") "; done
  done
  d=$(median <<<"${runs[drive]}")
  t=$(median <<<"${runs[tmpfs]}")
  printf '%-20s %12s %12s %12s\n' "$rw" "$d" "$t" "$(awk -v a="$d" -v b="$t" 'BEGIN { printf "%.2f", a / b }')"
  unset runs
done
echo "== load after: $(uptime | sed 's/.*load average/load average/')"

#!/usr/bin/env bash
# Benchmarks of the drive against baselines measured in the same run on this
# machine: (a) the drive, (b) orbelune-nullfs, the FUSE file system that keeps
# nothing (the ceiling for any FUSE file system here), (c) tmpfs.
#   1. sequential 1 MiB writes and reads of a 1 GiB file (bench/fuse/seq_bench.sh)
#   2. 4 KiB random reads with O_DIRECT on a 1 GiB file (fio)
#   3. create + write 4 KiB + close + delete of 10,000 files on (a) and (c)
#   4. create and stat of N files in one directory, N = 1,000 and 100,000:
#      the per-file cost at 100,000 over that at 1,000
# Prints each figure and the ratios a/b and a/c. Needs root and /dev/fuse.
#   scripts/bench.sh [BUILD_DIR] [SEQ_MiB] [SCALE_N]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
mib=${2:-1024}
scale_n=${3:-100000}
scale_limit=${SCALE_LIMIT:-1200} # seconds the large name-scale run may take
rr_seconds=${RR_SECONDS:-20}     # length of each random-read run

echo "== machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')," \
  "kernel $(uname -r)"
echo "== load before: $(uptime | sed 's/.*load average/load average/')"

cmake --build "$build" --target orbelune orbelune-bridge orbelune-nullfs orbelune-fsbench >/dev/null

echo "== 1. sequential 1 MiB blocks, ${mib} MiB file"
bash bench/fuse/seq_bench.sh "$build" "$mib"

# The drive comes up through the workload tests' helper, as $drive_dir.
ORBELUNE=$(realpath "$build")/src/programs/linux/orbelune
source tests/workloads/drive.sh
work=$(mktemp -d /tmp/orbelune-bench-XXXXXX)
mkdir -p "$work/null" "$work/tmpfs"
null_pid=
cleanup() {
  if [[ -n $null_pid ]]; then kill "$null_pid" 2>/dev/null || true; fi
  umount "$work/null" "$work/tmpfs" 2>/dev/null || true
  rm -rf "$work"
  cleanup_drive
}
trap cleanup EXIT
start_drive $((mib + 512))M
ln -s "$drive_dir" "$work/drive"
NULLFS_FILE_SIZE=$((mib << 20)) "$build"/bench/ceiling/orbelune-nullfs -f -s "$work/null" &
null_pid=$!
mount -t tmpfs -o size=$((mib + 256))m tmpfs "$work/tmpfs"
await_mount "$work/null"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "== 2. 4 KiB random reads, O_DIRECT, one job, ${mib} MiB file, ${rr_seconds} s"
declare -A iops
for m in drive null tmpfs; do
  # The nullfs file exists at its full size already; the others are laid out.
  iops[$m]=$(fio --name=rr --filename="$work/$m/rand" --size=${mib}M --rw=randread --bs=4k \
    --direct=1 --ioengine=psync --time_based --runtime="$rr_seconds" --output-format=terse --terse-version=3 |
    awk -F';' '{print $8}')
  printf '%-8s %10s IOPS\n' "$m" "${iops[$m]}"
done
echo "drive/ceiling: $(ratio "${iops[drive]}" "${iops[null]}")  drive/tmpfs: $(ratio "${iops[drive]}" "${iops[tmpfs]}")"
rm -f "$work/drive/rand" "$work/tmpfs/rand"

fsbench=$build/bench/ceiling/orbelune-fsbench
echo "== 3. create + write 4 KiB + close + delete, 10000 files"
declare -A small
for m in drive tmpfs; do
  small[$m]=$("$fsbench" smallfiles "$work/$m" 10000 | awk '{print $3}')
  printf '%-8s %10.3f s  %8.1f us/file\n' "$m" "${small[$m]}" "$(awk -v s="${small[$m]}" 'BEGIN{print s * 100}')"
done
echo "drive/tmpfs time: $(ratio "${small[drive]}" "${small[tmpfs]}")"

echo "== 4. create and stat N files in one directory on the drive"
per_file() { awk -v c="$2" -v s="$3" -v n="$1" 'BEGIN { printf "%.1f", (c + s) / n * 1e6 }'; }
declare -A cost
# One unmeasured round first, so that N=1000 does not carry the first use's costs.
mkdir -p "$work/drive/warm"
"$fsbench" namescale "$work/drive/warm" 1000 >/dev/null
for n in 1000 "$scale_n"; do
  mkdir -p "$work/drive/scale$n"
  if line=$(timeout "$scale_limit" "$fsbench" namescale "$work/drive/scale$n" "$n"); then
    read -r _ _ created statted <<<"$line"
    cost[$n]=$(per_file "$n" "$created" "$statted")
    printf 'N=%-7s create %9.3f s  stat %9.3f s  %8s us/file\n' "$n" "$created" "$statted" "${cost[$n]}"
  else
    echo "N=$n did not finish within ${scale_limit}s"
  fi
done
if [[ -n ${cost[$scale_n]:-} ]]; then
  echo "per-file cost N=$scale_n / N=1000: $(ratio "${cost[$scale_n]}" "${cost[1000]}") (goal <= 1.5)"
fi
echo "== load after: $(uptime | sed 's/.*load average/load average/')"

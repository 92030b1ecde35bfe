#!/usr/bin/env bash
# Benchmarks of the drive against baselines measured in the same run on this
# machine: (a) the drive, (b) orbelune-nullfs, a FUSE file system that keeps
# names and sizes but no bytes (the ceiling for any FUSE file system here),
# (c) tmpfs. With fio (psync, one job) on a FILE_MiB file, the drive being 2.5
# times that size:
#   1. sequential 1 MiB writes of a new file, then sequential 1 MiB reads
#   2. random 4 KiB reads and writes with O_DIRECT
# and with orbelune-fsbench:
#   3. the small-file cycle: create + write 4 KiB + close + delete, 10,000 files
#   4. growth: ftruncate of a new file to 1 GiB against 1 MiB, on the drive
#   5. create and stat of N files in one directory, N = 1,000 and SCALE_N:
#      the per-file cost at SCALE_N over that at 1,000
# Each figure of 1 to 3 is the median of ROUNDS runs taken in turn on the
# three mounts. Prints each figure, the drive's ratio to each baseline and the
# goal. Needs root and /dev/fuse. The drive takes the environment's OpenCL
# settings: on a machine without a GPU, POCL_DEVICES=basic puts it on pocl's
# single-threaded CPU device, whose commands run on the calling thread.
#   scripts/bench.sh [BUILD_DIR] [FILE_MiB] [SCALE_N]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
mib=${2:-512}
scale_n=${3:-100000}
rounds=${ROUNDS:-3}
scale_limit=${SCALE_LIMIT:-1200} # seconds the large name-scale run may take
rr_seconds=${RR_SECONDS:-10}     # length of each random-I/O run

echo "== machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')," \
  "kernel $(uname -r)"
echo "== load before: $(uptime | sed 's/.*load average/load average/')"
echo "== OpenCL: POCL_DEVICES=${POCL_DEVICES:-(unset)}"

cmake --build "$build" --target orbelune orbelune-bridge orbelune-nullfs orbelune-fsbench >/dev/null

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
start_drive $((mib * 5 / 2))M
ln -s "$drive_dir" "$work/drive"
"$build"/bench/ceiling/orbelune-nullfs -f -s "$work/null" &
null_pid=$!
mount -t tmpfs -o size=$((mib + 256))m tmpfs "$work/tmpfs"
await_mount "$work/null"
mounts=(drive null tmpfs)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
median() { tr ' ' '\n' | awk 'NF' | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# fio JOB-OPTIONS...: one psync job; prints read and write figures as
# "read_MBps read_IOPS write_MBps write_IOPS" (terse version 3 fields).
run_fio() {
  fio --name=job --ioengine=psync --output-format=terse --terse-version=3 "$@" |
    awk -F';' '{printf "%.1f %s %.1f %s\n", $7 * 1.024 / 1000, $8, $48 * 1.024 / 1000, $49}'
}

# figure NAME UNIT GOAL COLUMN COMMAND...: runs COMMAND (which gets the mount's
# directory as $dir) ROUNDS times per mount in turn, keeps the median of the
# chosen output column, and prints the figures with the drive's ratios. A
# GOAL of "-" prints no goal; "time" figures are compared as speed (b/a).
figure() {
  local name=$1 unit=$2 goal=$3 column=$4
  shift 4
  local -A runs=()
  for ((r = 0; r < rounds; r++)); do
    for m in "${mounts[@]}"; do
      dir=$work/$m
      runs[$m]+="$("$@" | awk -v c="$column" '{print $c}') "
    done
  done
  local -A value=()
  for m in "${mounts[@]}"; do value[$m]=$(median <<<"${runs[$m]}"); done
  local to_null to_tmpfs
  if [[ $unit == s ]]; then # a time: the ratio of speeds
    to_null=$(ratio "${value[null]}" "${value[drive]}")
    to_tmpfs=$(ratio "${value[tmpfs]}" "${value[drive]}")
  else
    to_null=$(ratio "${value[drive]}" "${value[null]}")
    to_tmpfs=$(ratio "${value[drive]}" "${value[tmpfs]}")
  fi
  printf '%-40s %-5s drive %10s  ceiling %10s  tmpfs %10s  drive/ceiling %5s  drive/tmpfs %5s' \
    "$name" "$unit" "${value[drive]}" "${value[null]}" "${value[tmpfs]}" "$to_null" "$to_tmpfs"
  if [[ $goal != - ]]; then
    printf '  (goal >= %s: %s)' "$goal" "$(awk -v r="$to_null" -v g="$goal" 'BEGIN { print (r >= g) ? "met" : "missed" }')"
  fi
  printf '\n'
}

seq_write() {
  rm -f "$dir/seq"
  run_fio --filename="$dir/seq" --size=${mib}M --rw=write --bs=1M --end_fsync=1
}
seq_read() { run_fio --filename="$dir/seq" --size=${mib}M --rw=read --bs=1M; }
random_io() {
  run_fio --filename="$dir/rand" --size=${mib}M --rw="$1" --bs=4k --direct=1 \
    --time_based --runtime="$rr_seconds"
}

echo "== 1. sequential 1 MiB I/O, ${mib} MiB file, fio psync (median of $rounds)"
figure "sequential 1 MiB writes, new file" MB/s 0.9 3 seq_write
figure "sequential 1 MiB reads" MB/s 0.9 1 seq_read
for m in "${mounts[@]}"; do rm -f "$work/$m/seq"; done

echo "== 2. random 4 KiB I/O, O_DIRECT, ${mib} MiB file, ${rr_seconds} s each (median of $rounds)"
for m in "${mounts[@]}"; do # laid out once, outside the figures
  run_fio --filename="$work/$m/rand" --size=${mib}M --rw=write --bs=1M >/dev/null
done
figure "random 4 KiB reads" IOPS 0.7 2 random_io randread
figure "random 4 KiB writes" IOPS 0.7 4 random_io randwrite
for m in "${mounts[@]}"; do rm -f "$work/$m/rand"; done

fsbench=$build/bench/ceiling/orbelune-fsbench
echo "== 3. small-file cycle: create + write 4 KiB + close + delete, 10000 files (median of $rounds)"
small_files() { "$fsbench" smallfiles "$dir" 10000; }
figure "small-file cycle, 10000 files" s 0.7 3 small_files

echo "== 4. growth of a new file on the drive: ftruncate to 1 MiB and 1 GiB in turn, median of 31"
declare -A grow
while read -r _ bytes seconds; do
  grow[$bytes]=$seconds
  printf 'ftruncate to %10s bytes  %10s s\n' "$bytes" "$seconds"
done < <("$fsbench" growth "$work/drive" 31 1048576 1073741824)
echo "1 GiB / 1 MiB time: $(ratio "${grow[1073741824]}" "${grow[1048576]}") (goal <= 3)"

echo "== 5. create and stat N files in one directory on the drive"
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

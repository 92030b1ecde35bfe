#!/usr/bin/env bash
# The processor time the file system's own process spends per sequential pass,
# for the drive and the ceiling FUSE file system (which keeps no bytes),
# mounted side by side and taken in turn. Steadier than throughput on a
# machine whose memory is shared with others: it counts only the work the
# process itself does for each byte. Needs root, /dev/fuse and fio.
#   bench/fuse/cpu_bench.sh [BUILD_DIR] [MiB] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
mib=${2:-512}
rounds=${3:-3}
cmake --build "$build" --target orbelune orbelune-bridge orbelune-nullfs >/dev/null

ORBELUNE=$(realpath "$build")/src/programs/linux/orbelune
source tests/workloads/drive.sh
work=$(mktemp -d /tmp/orbelune-bench-XXXXXX)
mkdir -p "$work/null"
null_pid=
cleanup() {
  set +e
  if [[ -n $null_pid ]]; then kill "$null_pid" 2>/dev/null; fi
  umount "$work/null" 2>/dev/null
  rm -rf "$work"
  cleanup_drive
}
trap cleanup EXIT
start_drive $((mib * 5 / 2))M
"$build"/bench/ceiling/orbelune-nullfs -f -s "$work/null" &
null_pid=$!
await_mount "$work/null"

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; } # user + system ticks
now() { date +%s.%N; }
printf '%-8s %-6s %10s %12s\n' mount pass "wall s" "fs cpu s"
for ((r = 0; r < rounds; r++)); do
  for m in drive null; do
    if [[ $m == drive ]]; then dir=$drive_dir pid=$drive_pid; else dir=$work/null pid=$null_pid; fi
    rm -f "$dir/seq"
    c0=$(cpu "$pid") t0=$(now)
    fio --name=job --ioengine=psync --filename="$dir/seq" --size=${mib}M --rw=write --bs=1M \
      --end_fsync=1 >/dev/null
    c1=$(cpu "$pid") t1=$(now)
    fio --name=job --ioengine=psync --filename="$dir/seq" --size=${mib}M --rw=read --bs=1M >/dev/null
    c2=$(cpu "$pid") t2=$(now)
    awk -v m="$m" -v t="$ticks" -v w="$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b-a}')" \
      -v rd="$(awk -v a="$t1" -v b="$t2" 'BEGIN{print b-a}')" -v cw=$((c1 - c0)) -v cr=$((c2 - c1)) \
      'BEGIN { printf "%-8s %-6s %10.2f %12.2f\n%-8s %-6s %10.2f %12.2f\n", m, "write", w, cw / t, m, "read", rd, cr / t }'
  done
  rm -f "$drive_dir/seq" "$work/null/seq"
done

#!/usr/bin/env bash
# The processor time the file system's own process spends per sequential pass,
# for the drive and the two ceiling FUSE file systems (keepfs, which keeps its
# bytes and copies each once, on one thread; nullfs, which keeps none),
# mounted side by side and taken in turn. Steadier than throughput on a
# machine whose memory is shared with others: it counts only the work the
# process itself does for each byte. Needs root, /dev/fuse and fio.
#   bench/fuse/cpu_bench.sh [BUILD_DIR] [MiB] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
mib=${2:-512}
rounds=${3:-3}
cmake --build "$build" --target orbelune orbelune-bridge orbelune-nullfs orbelune-keepfs >/dev/null

ORBELUNE=$(realpath "$build")/src/programs/linux/orbelune
source tests/workloads/drive.sh
work=$(mktemp -d /tmp/orbelune-bench-XXXXXX)
mkdir -p "$work/null" "$work/keep"
null_pid= keep_pid=
cleanup() {
  set +e
  for pid in $null_pid $keep_pid; do kill "$pid" 2>/dev/null; done
  wait $null_pid $keep_pid 2>/dev/null
  umount "$work/null" "$work/keep" 2>/dev/null
  rm -rf "$work"
  cleanup_drive
}
trap cleanup EXIT
start_drive $((mib * 5 / 2))M
"$build"/bench/ceiling/orbelune-nullfs -f -s "$work/null" &
null_pid=$!
"$build"/bench/ceiling/orbelune-keepfs -f "$work/keep" &
keep_pid=$!
for m in null keep; do
  await_mount "$work/$m"
  # The drive's read-ahead, which it raises itself to its 1 MiB requests.
  echo 1024 >"/sys/class/bdi/$(mountpoint -d "$work/$m")/read_ahead_kb"
done

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; } # user + system ticks
now() { date +%s.%N; }
printf '%-8s %-6s %10s %12s\n' mount pass "wall s" "fs cpu s"
for ((r = 0; r < rounds; r++)); do
  for m in drive keep null; do
    case $m in
    drive) dir=$drive_dir pid=$drive_pid ;;
    keep) dir=$work/keep pid=$keep_pid ;;
    null) dir=$work/null pid=$null_pid ;;
    esac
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
  rm -f "$drive_dir/seq" "$work/null/seq" "$work/keep/seq"
done

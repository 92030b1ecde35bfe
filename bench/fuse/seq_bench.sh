#!/usr/bin/env bash
# Sequential throughput of the drive beside a baseline measured in the same
# run: the ceiling FUSE file system that keeps no bytes (same request size, one
# request at a time) and tmpfs. Prints MB/s per mount and the drive's ratio to
# each baseline. Needs root and /dev/fuse.
#   bench/fuse/seq_bench.sh [BUILD_DIR] [MiB]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
mib=${2:-256}
cmake --build "$build" --target orbelune orbelune-bridge orbelune-nullfs >/dev/null

work=$(mktemp -d /tmp/orbelune-bench-XXXXXX)
mkdir -p "$work/drive" "$work/null" "$work/tmpfs"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for m in drive null tmpfs; do umount "$work/$m" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

wait_mounted() {
  for _ in $(seq 200); do
    grep -q " $1 " /proc/self/mounts && return 0
    sleep 0.05
  done
  echo "no mount at $1" >&2
  exit 1
}

"$build"/src/programs/linux/orbelune --device-type any --size $((mib * 2 + 256))M "$work/drive" \
  2>"$work/drive.log" &
pids+=($!)
"$build"/bench/ceiling/orbelune-nullfs -f -s "$work/null" &
pids+=($!)
mount -t tmpfs -o size=$((mib * 2))m tmpfs "$work/tmpfs"
wait_mounted "$work/drive"
wait_mounted "$work/null"

# MB/s that dd reports for one copy.
rate() { dd "$@" bs=1M 2>&1 | sed -n 's/.*, \([0-9.]*\) \([GM]\)B\/s$/\1 \2/p' |
  awk '{print ($2 == "G") ? $1 * 1000 : $1}'; }

declare -A write read
for m in drive null tmpfs; do
  write[$m]=$(rate if=/dev/zero of="$work/$m/seq" count="$mib" conv=fsync)
  read[$m]=$(rate if="$work/$m/seq" of=/dev/null count="$mib")
done

printf '%-8s %12s %12s\n' mount "write MB/s" "read MB/s"
for m in drive null tmpfs; do printf '%-8s %12s %12s\n' "$m" "${write[$m]}" "${read[$m]}"; done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "drive/ceiling: write $(ratio "${write[drive]}" "${write[null]}")  read $(ratio "${read[drive]}" "${read[null]}")"
echo "drive/tmpfs:   write $(ratio "${write[drive]}" "${write[tmpfs]}")  read $(ratio "${read[drive]}" "${read[tmpfs]}")"

#!/usr/bin/env bash
# Sequential throughput of the drive beside baselines measured in the same
# run: the ceiling FUSE file systems that keep their bytes (keepfs) and none
# (nullfs), with the same request size and one request at a time, and tmpfs. Prints MB/s per mount and the drive's ratio to
# each baseline. Needs root and /dev/fuse.
#   bench/fuse/seq_bench.sh [BUILD_DIR] [MiB]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
mib=${2:-256}
cmake --build "$build" --target orbelune orbelune-bridge orbelune-nullfs orbelune-keepfs >/dev/null

work=$(mktemp -d /tmp/orbelune-bench-XXXXXX)
mounts=(drive keep null tmpfs)
mkdir -p "${mounts[@]/#/$work/}"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for m in "${mounts[@]}"; do umount "$work/$m" 2>/dev/null || true; done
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
"$build"/bench/ceiling/orbelune-keepfs -f "$work/keep" &
pids+=($!)
mount -t tmpfs -o size=$((mib * 2))m tmpfs "$work/tmpfs"
wait_mounted "$work/drive"
for m in keep null; do
  wait_mounted "$work/$m"
  # The drive's read-ahead, which it raises itself to its 1 MiB requests.
  echo 1024 >"/sys/class/bdi/$(mountpoint -d "$work/$m")/read_ahead_kb"
done

# MB/s that dd reports for one copy.
rate() { dd "$@" bs=1M 2>&1 | sed -n 's/.*, \([0-9.]*\) \([GM]\)B\/s$/\1 \2/p' |
  awk '{print ($2 == "G") ? $1 * 1000 : $1}'; }

declare -A write read
for m in "${mounts[@]}"; do
  write[$m]=$(rate if=/dev/zero of="$work/$m/seq" count="$mib" conv=fsync)
  read[$m]=$(rate if="$work/$m/seq" of=/dev/null count="$mib")
done

printf '%-8s %12s %12s\n' mount "write MB/s" "read MB/s"
for m in "${mounts[@]}"; do printf '%-8s %12s %12s\n' "$m" "${write[$m]}" "${read[$m]}"; done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
for m in keep null tmpfs; do
  printf 'drive/%-6s write %s  read %s\n' "$m" "$(ratio "${write[drive]}" "${write[$m]}")" \
    "$(ratio "${read[drive]}" "${read[$m]}")"
done

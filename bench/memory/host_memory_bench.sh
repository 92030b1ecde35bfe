#!/usr/bin/env bash
# Host memory given back: WRITERS files of MB megabytes each written side by
# side on the mounted drive (1 MB writes in turn, as concurrent writers
# arrive), closed (they move into the store), then deleted; ROUNDS times.
# After each step it prints the program's own figures from `orbelune status`
# (resident memory; the part outside device buffers and cache slots; host
# blocks held by files; device-buffer pages in host memory, which a CPU
# OpenCL device keeps there) and the resident size the kernel gives in
# /proc/PID/status. The goal: once the files are gone, the memory outside
# device buffers and cache slots is within 64 MiB of where it started.
# Needs root and /dev/fuse; takes the environment's OpenCL settings.
#   bench/memory/host_memory_bench.sh [BUILD_DIR] [WRITERS] [MB]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
writers=${2:-20}
mb=${3:-30}
rounds=${ROUNDS:-2}
size=${SIZE:-1G} # the drive: it must hold every file at once

cmake --build "$build" --target orbelune orbelune-bridge >/dev/null
ORBELUNE=$(realpath "$build")/src/programs/linux/orbelune
source tests/workloads/drive.sh
start_drive "$size"

echo "== machine: $(nproc) cores, kernel $(uname -r); OpenCL: POCL_DEVICES=${POCL_DEVICES:-(unset)}"
echo "== $writers writers of $mb MB, $rounds rounds, drive $size"
sed -n 's/^orbelune: //p' "$drive_log" | head -3

status() { XDG_RUNTIME_DIR=$drive_home "$ORBELUNE" status; }

# figure PHASE: one row of the table; sets $outside_now.
printf '%-34s %10s %10s %10s %10s %10s\n' "after" "resident" "outside" "file" "device" "VmRSS"
printf '%-34s %10s %10s %10s %10s %10s\n' "" "MiB" "dev+slots" "blocks" "in host" "MiB"
figure() {
  local text rss
  text=$(status)
  rss=$(awk '/^VmRSS:/ {printf "%d", $2 / 1024}' "/proc/$drive_pid/status")
  # "host memory: R MiB resident, O MiB of it outside ...; file blocks B MiB, ..."
  resident=$(sed -n 's/^host memory: \([0-9]*\) MiB resident.*/\1/p' <<<"$text")
  outside=$(sed -n 's/^host memory: .*, \([0-9]*\) MiB of it outside.*/\1/p' <<<"$text")
  blocks=$(sed -n 's/^host memory: .*file blocks \([0-9]*\) MiB.*/\1/p' <<<"$text")
  device=$(sed -n 's/^device memory: .*kept in host memory.*(\([0-9]*\) MiB resident).*/\1/p' <<<"$text")
  resident=${resident:--} outside=${outside:--} blocks=${blocks:--} device=${device:--}
  outside_now=$outside
  printf '%-34s %10s %10s %10s %10s %10s\n' "$1" "$resident" "$outside" "$blocks" "$device" "$rss"
}

figure "mount"
start_outside=$outside_now
export -f figure status
export ORBELUNE drive_home drive_pid
for ((round = 1; round <= rounds; round++)); do
  python3 - "$drive_dir" "$writers" "$mb" "round $round" <<'PY'
import os, subprocess, sys
drive, writers, mb, label = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
chunk = (bytes(range(256)) * 3907)[:1000000]  # 1 MB, not all zeros
files = [os.open(os.path.join(drive, f"w{i}"), os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o644)
         for i in range(writers)]
for _ in range(mb):
    for fd in files:
        os.write(fd, chunk)
subprocess.run(["bash", "-c", f'figure "{label}: written, still open"'], check=True)
for fd in files:
    os.close(fd)
PY
  # The kernel sends each release after close() returns: wait for the files
  # to leave host memory (a build without figures waits 2 s).
  for _ in $(seq 100); do
    blocks=$(status | sed -n 's/^host memory: .*file blocks \([0-9]*\) MiB.*/\1/p')
    [[ ${blocks:-0} == 0 ]] && break
    sleep 0.1
  done
  [[ -n $blocks ]] || sleep 2
  figure "round $round: closed (moved to the store)"
  for ((i = 0; i < writers; i++)); do rm -f "$drive_dir/w$i"; done
  figure "round $round: deleted"
done

if [[ $start_outside == - || $outside_now == - ]]; then
  echo "== goal: this build reports no memory figures"
else
  grown=$((outside_now - start_outside))
  verdict=met
  ((grown <= 64)) || verdict=missed
  echo "== outside device buffers and cache slots: $start_outside MiB at mount, $outside_now MiB" \
    "after the last deletion ($grown MiB more; goal <= 64 MiB: $verdict)"
fi
stop_drive 60

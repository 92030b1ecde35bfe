#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job: the drive mounted at
# /mnt/orbelune (or the directory given first), in the foreground until
# Ctrl-C. Further arguments go to orbelune. Run as root on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."

mountpoint=/mnt/orbelune
if [[ $# -gt 0 && $1 != -* ]]; then
  mountpoint=$1
  shift
fi

bash scripts/install-deps.sh
build=${ORBELUNE_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --target orbelune orbelune-bridge

mkdir -p "$mountpoint"
device=(--device-type gpu)
if ! clinfo 2>/dev/null | grep -Eq '^\s*Device Type\s+.*GPU'; then
  # A CPU runtime's "device memory" is the host's own RAM: keep the drive small
  # unless a --size given on the command line says otherwise.
  echo "run.sh: no OpenCL GPU on this machine; using any OpenCL device (the CPU runtime)" \
    "instead, with a 1 GiB drive"
  device=(--device-type any --size 1G)
fi
echo "run.sh: mounting the drive at $mountpoint; press Ctrl-C to unmount and end"
exec "$build"/src/programs/linux/orbelune "${device[@]}" "$@" "$mountpoint"

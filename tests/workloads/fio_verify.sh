#!/usr/bin/env bash
# fio content verification on the mounted drive: sequential and random
# writes, then reads of data evicted from the cache, across chunk edges.
#   fio_verify.sh MiB_PER_FILE
set -euo pipefail
source "$(dirname "$0")/drive.sh"
mib=${1:-160}
start_drive 1G
DATA=${mib}M run_fio --directory="$drive_dir" "$(dirname "$0")/fio-verify.fio"
stop_drive
echo "fio verification passed with two files of ${mib} MiB"

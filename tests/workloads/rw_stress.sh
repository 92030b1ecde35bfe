#!/usr/bin/env bash
# Four writers and four readers at once on the mounted drive, every block
# checksummed by fio; then SIGTERM while writers and readers are still busy:
# the program must end by itself with status 0, the mount must go,
# no process may stay stuck, and a file fsync'd before the signal must have
# read back intact up to the signal.
#   rw_stress.sh [SECONDS]
set -euo pipefail
source "$(dirname "$0")/drive.sh"
seconds=${1:-20}
start_drive 1G

common=(--directory="$drive_dir" --ioengine=psync --direct=1 --verify=crc32c --verify_fatal=1)
# Readers' files, written and checked first: 4 x 40 MiB is more than the
# cache holds, so the readers keep fetching chunks while writers evict them.
run_fio "${common[@]}" --name=prep --rw=write --bs=64k --size=40M --numjobs=4 \
  --filename_format='r.$jobnum' --end_fsync=1
run_fio "${common[@]}" --time_based --runtime="$seconds" \
  --name=writer --rw=randwrite --bsrange=4k-256k --size=32M --numjobs=4 \
  --filename_format='w.$jobnum' --verify_backlog=32 \
  --name=reader --rw=randread --bs=64k --size=40M --numjobs=4 \
  --filename_format='r.$jobnum' --do_verify=1
echo "4 writers and 4 readers for ${seconds}s: every block verified"

# A file acknowledged before the signal.
kept=$(mktemp /tmp/orbelune-kept-XXXXXX)
head -c 24M /dev/urandom >"$kept"
dd if="$kept" of="$drive_dir/kept" bs=1M conv=fsync status=none
want=$(md5sum <"$kept" | cut -d' ' -f1)
rm -f "$kept"

# Load that is still running when the signal comes; its errors after the
# unmount are expected.
fio --directory="$drive_dir" --ioengine=psync --time_based --runtime=120 \
  --name=load-w --rw=randwrite --bs=128k --size=32M --numjobs=4 --filename_format='l.$jobnum' \
  --name=load-r --rw=randread --bs=128k --size=40M --numjobs=4 --filename_format='r.$jobnum' \
  >/dev/null 2>&1 &
load=$!
sleep 3
got=$(md5sum <"$drive_dir/kept" | cut -d' ' -f1)
[[ $got == "$want" ]] || fail "the fsync'd file read back wrong under load"
dir=$drive_dir
stop_drive
echo "orbelune ended by itself after SIGTERM under load"

# The load must notice the unmount and end by itself (a minute bounds a hang).
for _ in $(seq 600); do
  kill -0 "$load" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$load" 2>/dev/null; then
  stuck=$(ps -eo pid=,stat=,comm= | awk '$2 ~ /^D/ && $3 == "fio"')
  kill -KILL "$load" 2>/dev/null || true
  fail "the load did not end after the unmount; fio in D state: ${stuck:-none}"
fi
wait "$load" || true
is_mounted "$dir" && fail "still mounted"
echo "rw stress and unmount under load passed"

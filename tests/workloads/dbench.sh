#!/usr/bin/env bash
# dbench's mixed metadata and data load (the file-server trace from the
# Debian package) with a few clients inside the mounted drive.
set -euo pipefail
source "$(dirname "$0")/drive.sh"
seconds=${1:-20}
start_drive 1G
out=$(dbench -c /usr/share/dbench/client.txt -D "$drive_dir" -t "$seconds" 4 2>&1) || {
  echo "$out" | tail -40 >&2
  fail "dbench failed"
}
echo "$out" | tail -25
# dbench keeps going after a failed call and only prints it. Its start
# barrier falls back to polling where SysV semaphores are missing.
problems=$(grep -E "ERROR|failed|Unexpected|NT_STATUS" <<<"$out" |
  grep -v "failed to create barrier semaphore" || true)
if [[ -n $problems ]]; then
  head -20 <<<"$problems" >&2
  fail "dbench reported failed operations"
fi
grep -q "Throughput" <<<"$out" || fail "dbench printed no throughput"
stop_drive
echo "dbench passed"

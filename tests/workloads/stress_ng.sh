#!/usr/bin/env bash
# stress-ng file-system stressors inside the mounted drive, those that check
# what they read back (--verify) or that work the namespace: hdd (sequential
# writes, random reads), seek, dentry, dir, rename. Bounded by ops and time.
set -euo pipefail
source "$(dirname "$0")/drive.sh"
start_drive 1G
out=$(stress-ng --temp-path "$drive_dir" --timeout 20s --verify --metrics-brief \
  --hdd 2 --hdd-opts wr-seq,rd-rnd --hdd-bytes 48M --hdd-ops 4000 \
  --seek 1 --seek-size 64M --seek-ops 20000 \
  --dentry 1 --dentries 512 --dentry-ops 2000 \
  --dir 1 --dir-dirs 256 --dir-ops 2000 \
  --rename 1 --rename-ops 20000 2>&1) || {
  echo "$out" >&2
  fail "stress-ng failed"
}
echo "$out"
# stress-ng exits 0 on some stressor errors; its log names them.
if grep -Eiq "fail|error|verify|corrupt" <<<"$(grep -v -E 'passed:|skipped:|metrc' <<<"$out")"; then
  fail "stress-ng reported a problem"
fi
stop_drive
echo "stress-ng passed"

#!/usr/bin/env bash
# Transfer faults on a real mount: the drive runs on the simulated OpenCL
# runtime (--sim-opencl) with one failing fetch, or one failing write-back.
# The request that needed the transfer must answer EIO; files written before
# must read back intact; the program must stay up, show the error in its
# status, serve the same request when it is repeated, and end cleanly.
set -euo pipefail
source "$(dirname "$0")/drive.sh"

src=$(mktemp -d /tmp/orbelune-faults-XXXXXX)
trap 'rm -rf "$src"; cleanup_drive' EXIT
head -c 8M /dev/urandom >"$src/kept"
head -c 200M /dev/urandom >"$src/big"

# FAULTS  text the status must show
cases=(
  "read@2 Error read vram"
  "write@1 Error write vram"
)
for entry in "${cases[@]}"; do
  faults=${entry%% *}
  text=${entry#* }
  echo "== --sim-opencl $faults"
  # 256 MiB: eight chunks, four of them in cache slots, so writing 200 MiB
  # evicts and fetches.
  start_drive 256M --sim-opencl "$faults"
  dd if="$src/kept" of="$drive_dir/kept" bs=1M conv=fsync status=none
  if out=$(dd if="$src/big" of="$drive_dir/big" bs=1M oflag=direct 2>&1); then
    fail "$faults: the write that needed the failing transfer succeeded"
  fi
  grep -q "Input/output error" <<<"$out" || fail "$faults: not EIO: $out"
  kill -0 "$drive_pid" 2>/dev/null || fail "$faults: orbelune ended"
  is_mounted "$drive_dir" || fail "$faults: the mount went away"
  cmp "$src/kept" "$drive_dir/kept" || fail "$faults: a file written before changed"
  status=$(XDG_RUNTIME_DIR=$drive_home "$ORBELUNE" status 2>&1) || true
  grep -q "$text" <<<"$status" || fail "$faults: status without '$text': $status"
  # The fault was a single one: the same write now goes through.
  dd if="$src/big" of="$drive_dir/big" bs=1M oflag=direct conv=notrunc status=none ||
    fail "$faults: the repeated write failed"
  cmp "$src/big" "$drive_dir/big" || fail "$faults: the rewritten file reads back wrong"
  cmp "$src/kept" "$drive_dir/kept" || fail "$faults: a file written before changed"
  stop_drive
done
echo "transfer faults answered EIO and lost nothing else"

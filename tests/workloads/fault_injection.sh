#!/usr/bin/env bash
# Transfer faults on a real mount: the drive runs on the simulated OpenCL
# runtime (--sim-opencl) with one failing read from the device, or one
# failing write to it. The request that needed the transfer must answer EIO;
# files written before must read back intact; the program must stay up, show
# the error in its status, serve the same request when it is repeated, and
# end cleanly.
set -euo pipefail
source "$(dirname "$0")/drive.sh"

src=$(mktemp -d /tmp/orbelune-faults-XXXXXX)
trap 'rm -rf "$src"; cleanup_drive' EXIT
head -c 8M /dev/urandom >"$src/kept"
head -c 200M /dev/urandom >"$src/big"

# FAULTS  text the status must show (the drive's first write is the
# device check's pattern at start, so the second is the first of a file)
cases=(
  "read@1 Error read vram"
  "write@2 Error write vram"
)
for entry in "${cases[@]}"; do
  faults=${entry%% *}
  text=${entry#* }
  echo "== --sim-opencl $faults"
  # 256 MiB: eight chunks, four of them in cache slots, so the end of the
  # 200 MiB file lies on the device.
  start_drive 256M --sim-opencl "$faults"
  dd if="$src/kept" of="$drive_dir/kept" bs=1M conv=fsync status=none
  if [[ $faults == read* ]]; then
    dd if="$src/big" of="$drive_dir/big" bs=1M oflag=direct status=none
    transfer=(dd if="$drive_dir/big" of=/dev/null bs=1M iflag=direct)
  else
    transfer=(dd if="$src/big" of="$drive_dir/big" bs=1M oflag=direct conv=notrunc)
  fi
  if out=$("${transfer[@]}" 2>&1); then
    fail "$faults: the request that needed the failing transfer succeeded"
  fi
  grep -q "Input/output error" <<<"$out" || fail "$faults: not EIO: $out"
  kill -0 "$drive_pid" 2>/dev/null || fail "$faults: orbelune ended"
  is_mounted "$drive_dir" || fail "$faults: the mount went away"
  cmp "$src/kept" "$drive_dir/kept" || fail "$faults: a file written before changed"
  status=$(XDG_RUNTIME_DIR=$drive_home "$ORBELUNE" status 2>&1) || true
  grep -q "$text" <<<"$status" || fail "$faults: status without '$text': $status"
  # The fault was a single one: the same request now goes through.
  "${transfer[@]}" status=none || fail "$faults: the repeated request failed"
  cmp "$src/big" "$drive_dir/big" || fail "$faults: the big file reads back wrong"
  cmp "$src/kept" "$drive_dir/kept" || fail "$faults: a file written before changed"
  stop_drive
done
echo "transfer faults answered EIO and lost nothing else"

# Sourced by the workload scripts: starts `orbelune` on a fresh temporary
# directory, stops it with SIGTERM, and fails the script loudly. Needs root
# and /dev/fuse; without them a script exits 77, which ctest counts as a skip.
#   ORBELUNE=/path/to/orbelune (set by ctest)

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

[[ -n ${ORBELUNE:-} && -x $ORBELUNE ]] || fail "ORBELUNE does not name the program"
if [[ ! -r /dev/fuse || ! -w /dev/fuse || $(id -u) -ne 0 ]]; then
  echo "skipped: needs root and /dev/fuse"
  exit 77
fi

drive_pid=
drive_dir=
drive_log=
drive_home=

is_mounted() { grep -q " $1 fuse.orbelune " /proc/self/mounts; }

# await_mount DIR: any file system at DIR, waited for up to a minute.
await_mount() {
  for _ in $(seq 1200); do
    grep -q " $1 " /proc/self/mounts && return 0
    sleep 0.05
  done
  fail "nothing mounted at $1"
}

# start_drive SIZE [extra options...]: mounts at $drive_dir.
start_drive() {
  local size=$1
  shift
  drive_dir=$(mktemp -d /tmp/orbelune-workload-XXXXXX)
  drive_log=$drive_dir.log
  # A private control socket and settings file: one copy runs per user, and a
  # copy started by someone else on this machine must not stand in for ours.
  drive_home=$drive_dir.home
  mkdir -p -m 700 "$drive_home"
  XDG_RUNTIME_DIR=$drive_home XDG_CONFIG_HOME=$drive_home \
    "$ORBELUNE" --device-type any --size "$size" "$@" "$drive_dir" 2>"$drive_log" &
  drive_pid=$!
  for _ in $(seq 1200); do
    is_mounted "$drive_dir" && return 0
    kill -0 "$drive_pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$drive_log" >&2
  fail "the drive did not mount at $drive_dir"
}

# Processes in uninterruptible sleep on anything below the mount.
stuck_processes() {
  local pid
  for pid in $(ps -eo pid=,stat= | awk '$2 ~ /^D/ {print $1}'); do
    if ls -l "/proc/$pid/cwd" "/proc/$pid/fd" 2>/dev/null | grep -q "$drive_dir"; then
      echo "$pid"
    fi
  done
}

# stop_drive [SECONDS]: SIGTERM, and the program must end by itself with
# status 0 and leave no mount behind. SECONDS (a minute unless given) only
# bounds a hang: a sanitizer build on a busy machine may take a while.
stop_drive() {
  local limit=${1:-60}
  [[ -n $drive_pid ]] || return 0
  kill -TERM "$drive_pid"
  local waited=0
  while kill -0 "$drive_pid" 2>/dev/null; do
    if ((waited >= limit * 10)); then
      echo "stuck processes: $(stuck_processes)" >&2
      kill -KILL "$drive_pid"
      umount -l "$drive_dir" 2>/dev/null || true
      fail "orbelune did not end within ${limit}s of SIGTERM"
    fi
    sleep 0.1
    ((waited += 1))
  done
  local status=0
  wait "$drive_pid" || status=$?
  drive_pid=
  if is_mounted "$drive_dir"; then
    umount -l "$drive_dir" 2>/dev/null || true
    fail "the mount stayed after orbelune ended"
  fi
  ((status == 0)) || { cat "$drive_log" >&2; fail "orbelune exited with status $status"; }
  rmdir "$drive_dir" 2>/dev/null || true
  rm -rf "$drive_log" "$drive_home"
}

cleanup_drive() {
  if [[ -n $drive_pid ]]; then
    kill -KILL "$drive_pid" 2>/dev/null || true
    wait "$drive_pid" 2>/dev/null || true
  fi
  if [[ -n $drive_dir ]]; then
    umount -l "$drive_dir" 2>/dev/null || true
    rmdir "$drive_dir" 2>/dev/null || true
    rm -rf "$drive_log" "$drive_home"
  fi
}
trap cleanup_drive EXIT

# run_fio JOBFILE [args...]: fio must exit 0 and report no error.
run_fio() {
  local out status=0
  out=$(fio --output-format=normal --verify_state_save=0 "$@" 2>&1) || status=$?
  if ((status != 0)) || grep -E "err= *[1-9]|verify: bad|crc32c: verify failed" <<<"$out" >/dev/null; then
    echo "$out" >&2
    fail "fio reported an error (status $status)"
  fi
  grep -E "^ *(READ|WRITE):" <<<"$out" || true
}

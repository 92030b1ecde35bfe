#!/usr/bin/env bash
# Builds the Debian package (a plain Release build, as a user would make it),
# installs it with dpkg, checks what it installed, and removes it again:
# - the installed `orbelune --version` runs and finds its bridge library in
#   the package's place, and the installed program mounts a drive;
# - the manual page renders without a warning;
# - the systemd user unit and the swap system unit pass `systemd-analyze
#   verify`, and the bash completion loads and completes;
# - purging leaves none of the package's files behind.
# Run as root on Debian 12, on a machine where the package is not installed
# otherwise. Uses build-deb/ (or $ORBELUNE_DEB_BUILD).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if dpkg-query -W -f='${Status}' orbelune 2>/dev/null | grep -q 'install ok installed'; then
  echo "test-package.sh: the orbelune package is installed here already; not touching it" >&2
  exit 1
fi

work=$(mktemp -d /tmp/orbelune-package-XXXXXX)
drive=
cleanup() {
  if [[ -n $drive ]]; then
    kill "$drive" 2>/dev/null || true
    wait "$drive" 2>/dev/null || true
  fi
  if mountpoint -q "$work/mnt" 2>/dev/null; then umount -l "$work/mnt" || true; fi
  if dpkg-query -W orbelune >/dev/null 2>&1; then dpkg --purge orbelune >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

ORBELUNE_DIST=$work/dist bash scripts/package.sh deb
deb=$(find "$work/dist" -name 'orbelune_*.deb')

echo "== install"
dpkg -i "$deb"
dpkg -L orbelune | sort >"$work/files"
libdir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/orbelune
for f in /usr/bin/orbelune /usr/bin/orbelune-selfcheck "$libdir/liborbelune-bridge.so" \
  /usr/share/doc/orbelune/copyright \
  /usr/share/man/man1/orbelune.1.gz /usr/lib/systemd/user/orbelune.service \
  /usr/lib/systemd/system/orbelune-swap.service /usr/lib/orbelune/orbelune-swap \
  /usr/lib/systemd/system-sleep/orbelune \
  /usr/share/bash-completion/completions/orbelune; do
  grep -qx "$f" "$work/files" || { echo "test-package.sh: $f is not in the package" >&2; exit 1; }
done

echo "== the installed program"
version=$(cd / && /usr/bin/orbelune --version)
echo "$version"
grep -qx "bridge library: $libdir/liborbelune-bridge.so" <<<"$version" || {
  echo "test-package.sh: the installed program does not find its bridge library" >&2
  exit 1
}
# A drive on a simulated device: the program, its bridge and libfuse3 work
# together from their installed places.
mkdir -m 0700 "$work/run" "$work/mnt"
export XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/run
/usr/bin/orbelune --sim-opencl none --size 128M "$work/mnt" 2>"$work/log" &
drive=$!
for _ in $(seq 100); do
  findmnt -n -t fuse.orbelune "$work/mnt" >/dev/null && break
  sleep 0.1
done
findmnt -n -t fuse.orbelune "$work/mnt" >/dev/null || {
  cat "$work/log" >&2
  echo "test-package.sh: the installed program did not mount its drive" >&2
  exit 1
}
echo "written on the drive" >"$work/mnt/file"
[[ $(cat "$work/mnt/file") == "written on the drive" ]]
/usr/bin/orbelune status --json
/usr/bin/orbelune stop >/dev/null
wait "$drive"
drive=

echo "== manual page"
warnings=$(zcat /usr/share/man/man1/orbelune.1.gz | groff -man -ww -z -Tutf8 2>&1)
if [[ -n $warnings ]]; then
  echo "$warnings" >&2
  exit 1
fi

echo "== systemd user unit"
# A user manager's check, run without one: it needs only a runtime directory.
XDG_RUNTIME_DIR=$work/run systemd-analyze --user verify /usr/lib/systemd/user/orbelune.service

echo "== swap system unit"
systemd-analyze verify /usr/lib/systemd/system/orbelune-swap.service
[[ -x /usr/lib/orbelune/orbelune-swap ]]
grep -q "^orbelune=\${ORBELUNE:-/usr/bin/orbelune}$" /usr/lib/orbelune/orbelune-swap

echo "== sleep hook"
[[ -x /usr/lib/systemd/system-sleep/orbelune ]]
grep -q "^orbelune=\${ORBELUNE:-/usr/bin/orbelune}$" /usr/lib/systemd/system-sleep/orbelune

echo "== bash completion"
# shellcheck source=/dev/null
completed=$(
  source /usr/share/bash-completion/completions/orbelune
  COMP_WORDS=(orbelune --lock) COMP_CWORD=1
  _orbelune
  echo "${COMPREPLY[*]}"
)
[[ $completed == --lock-memory ]] || {
  echo "test-package.sh: the installed completion offers '$completed' for --lock" >&2
  exit 1
}

echo "== removal"
dpkg --purge orbelune
left=0
while read -r f; do
  if [[ -e $f && ! -d $f ]]; then
    echo "test-package.sh: $f is still there after the purge" >&2
    left=1
  fi
done <"$work/files"
((left == 0))
for d in "$libdir" /usr/lib/orbelune /usr/share/doc/orbelune; do
  [[ ! -e $d ]] || { echo "test-package.sh: $d is still there after the purge" >&2; exit 1; }
done
echo "test-package.sh: installed, checked and removed cleanly"

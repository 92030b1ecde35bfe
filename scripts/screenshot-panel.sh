#!/usr/bin/env bash
# Takes a picture of the Windows program's control panel under Wine on a
# private X server and writes it to docs/control-panel.png. Needs the
# Windows build (scripts/test-windows.sh builds it). The drive is served by
# the test build of dokan2.dll and the store by the CPU's OpenCL runtime.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${ORBELUNE_WIN_BUILD:-$root/build-win}
out=${1:-$root/docs/control-panel.png}

cmake --build "$build" --target orbelune_windows orbelune_panel_tool fake_dokan_full
source "$root/scripts/wine-env.sh" "$build"
stage=$build/screenshot
rm -rf "$stage"
mkdir -p "$stage" "$(dirname "$out")"
cp "$build/src/programs/windows/orbelune.exe" "$build/src/programs/windows/readme.txt" \
  "$build/tests/win32/fake_dokan_full/dokan2.dll" "$stage/"
tool=$build/tests/win32/orbelune_panel_tool.exe
wine=/usr/lib/wine/wine64

program_pid=
finish() {
  if [[ -n $program_pid ]]; then
    "$wine" "$tool" exit >/dev/null 2>&1 || true
    wait "$program_pid" || true
  fi
  wine_env_stop
}
trap finish EXIT
wine_env_start
# Told before, so no first-hide message; the rest are the first start's values.
"$wine" reg delete 'HKCU\Software\QLKVRAM' /f >/dev/null 2>&1 || true
"$wine" reg add 'HKCU\Software\QLKVRAM' /v ToldAboutTray0 /t REG_DWORD /d 1 /f >/dev/null 2>&1

(cd "$stage" && ORBELUNE_ANY_DEVICE=1 ORBELUNE_DEVICE_CAP_MB=1024 "$wine" orbelune.exe \
  </dev/null >/dev/null 2>&1) &
program_pid=$!
# Wine's console ends lines with CR LF.
read -r x y width height < <("$wine" "$tool" rect | tr -d '\r')
sleep 2  # the first status refresh and painting
# The Wine desktop is one X window; the panel's place is relative to it.
desktop=$(xwininfo -root -tree | grep -m1 'Wine desktop' || true)
dx=0
dy=0
if [[ $desktop =~ \ [0-9]+x[0-9]+\+(-?[0-9]+)\+(-?[0-9]+) ]]; then
  dx=${BASH_REMATCH[1]}
  dy=${BASH_REMATCH[2]}
fi
import -window root -crop "${width}x${height}+$((x + dx))+$((y + dy))" +repage "$out"
echo "wrote $out (${width}x${height})"

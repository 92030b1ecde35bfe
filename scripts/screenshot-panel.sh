#!/usr/bin/env bash
# Takes a picture of the Windows program's control panel under Wine on a
# private X server, and checks that the panel has its size for the scale.
#   bash scripts/screenshot-panel.sh [--scale PCT] [OUT]
# PCT is the display scale (100 by default, also 125, 150, 200, ...); OUT
# defaults to docs/control-panel.png at 100 % and docs/control-panel-PCT.png
# otherwise. A scale other than 100 runs in a Wine prefix of its own (created
# on first use), so the tests' prefix keeps 100 %. Needs the Windows build
# (scripts/test-windows.sh builds it). The drive is served by the test build
# of dokan2.dll and the store by the CPU's OpenCL runtime.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${ORBELUNE_WIN_BUILD:-$root/build-win}
scale=100
if [[ ${1:-} == --scale ]]; then
  scale=$2
  shift 2
fi
if [[ ! $scale =~ ^[0-9]+$ ]] || ((scale < 100 || scale > 300)); then
  echo "scale must be a percentage from 100 to 300" >&2
  exit 2
fi
if ((scale == 100)); then
  out=${1:-$root/docs/control-panel.png}
  prefix=wineprefix
  screen=1280x1024
else
  out=${1:-$root/docs/control-panel-$scale.png}
  prefix=wineprefix-$scale
  screen=1920x1200  # room for the scaled panel, as on a monitor meant for that scale
fi

cmake --build "$build" --target orbelune_windows orbelune_panel_tool fake_dokan_full
source "$root/scripts/wine-env.sh" "$build" "$prefix" "$screen"
stage=$build/screenshot-$scale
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
# Wine's display scale: 96 dots per inch are 100 %.
dpi=$((96 * scale / 100))
"$wine" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
# Told before, so no first-hide message; the rest are the first start's values.
"$wine" reg delete 'HKCU\Software\QLKVRAM' /f >/dev/null 2>&1 || true
"$wine" reg add 'HKCU\Software\QLKVRAM' /v ToldAboutTray0 /t REG_DWORD /d 1 /f >/dev/null 2>&1

(cd "$stage" && ORBELUNE_ANY_DEVICE=1 ORBELUNE_DEVICE_CAP_MB=1024 "$wine" orbelune.exe \
  </dev/null >/dev/null 2>&1) &
program_pid=$!
# Wine's console ends lines with CR LF.
read -r x y width height client_width client_height < <("$wine" "$tool" rect | tr -d '\r')
# The panel's client area is 874 x 292 at 96 DPI, scaled and rounded as the
# panel does it.
want_width=$(((874 * dpi + 48) / 96))
want_height=$(((292 * dpi + 48) / 96))
if ((client_width != want_width || client_height != want_height)); then
  echo "panel at $scale %: client area ${client_width}x${client_height}," \
    "expected ${want_width}x${want_height}" >&2
  exit 1
fi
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
echo "wrote $out (${width}x${height}, client area ${client_width}x${client_height} at $scale %)"

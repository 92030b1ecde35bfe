#!/usr/bin/env bash
# Cross builds the Windows programs and runs the tests under Wine, headless;
# then checks the panel at 150 % display scale (a picture in the build
# folder) and builds the zip users download, listing what it holds.
# Uses build-win/ (own Wine prefixes inside it) and private X servers.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${ORBELUNE_WIN_BUILD:-$root/build-win}

cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DORBELUNE_BENCH=OFF -DORBELUNE_WERROR=ON
cmake --build "$build" -j "${ORBELUNE_JOBS:-2}"

source "$root/scripts/wine-env.sh" "$build"
trap wine_env_stop EXIT
wine_env_start

# The randomized long runs (label slow) run in the Linux builds; under Wine
# they would take minutes more. ORBELUNE_WIN_SLOW=1 includes them.
skip_slow=(-LE slow)
[[ ${ORBELUNE_WIN_SLOW:-0} == 1 ]] && skip_slow=()
ctest --test-dir "$build" --output-on-failure --timeout 300 -j "${ORBELUNE_JOBS:-2}" \
  "${skip_slow[@]}" "$@"
wine_env_stop
trap - EXIT

# Only when every test ran: a filtered run (arguments given) is a developer's.
if (($# == 0)); then
  echo "== the panel at 150 %"
  ORBELUNE_WIN_BUILD=$build bash scripts/screenshot-panel.sh --scale 150 \
    "$build/control-panel-150.png"
  echo "== the Windows package"
  ORBELUNE_WIN_BUILD=$build bash scripts/package.sh zip
fi

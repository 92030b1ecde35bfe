# Sourced by the Windows scripts: a private, quiet Wine prefix inside the build
# directory and a private X server for the tests and shots that open windows.
# Usage: source scripts/wine-env.sh BUILD_DIR [PREFIX_NAME [SCREEN]]; wine_env_start; ...;
# wine_env_stop. PREFIX_NAME (default wineprefix) names the prefix folder, so a
# run with other display settings keeps them to itself; SCREEN (default
# 1280x1024) is the size of the X screen and of Wine's desktop in a new prefix.
mkdir -p "$1"
wine_build=$(cd "$1" && pwd)
export WINEPREFIX=$wine_build/${2:-wineprefix}
wine_screen=${3:-1280x1024}
export WINEDEBUG=-all
# No Mono or Gecko installer dialogs: nothing here needs them.
export WINEDLLOVERRIDES="mscoree=;mshtml="
wine_xvfb_pid=

wine_env_start() {
  if [[ -z ${DISPLAY:-} || ${ORBELUNE_OWN_DISPLAY:-1} == 1 ]]; then
    local n
    for n in $(seq 90 140); do
      [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
      Xvfb ":$n" -screen 0 "${wine_screen}x24" -nolisten tcp >/dev/null 2>&1 &
      wine_xvfb_pid=$!
      export DISPLAY=":$n"
      break
    done
    for _ in $(seq 50); do
      [[ -e /tmp/.X11-unix/X${DISPLAY#:} ]] && break
      sleep 0.1
    done
  fi
  if [[ ! -f $WINEPREFIX/system.reg ]]; then
    echo "== creating the Wine prefix in $WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 || true
  fi
  if [[ ! -f $WINEPREFIX/.orbelune-desktop ]]; then
    # One virtual desktop: windows live inside it, so Wine never waits on a
    # window manager that a bare X server does not have (seconds per window).
    /usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f \
      >/dev/null 2>&1
    /usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default \
      /d "$wine_screen" /f >/dev/null 2>&1
    # A crashing test ends with its code instead of waiting in a crash dialog.
    /usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD \
      /d 0 /f >/dev/null 2>&1
    wineserver -k >/dev/null 2>&1 || true
    touch "$WINEPREFIX/.orbelune-desktop"
  fi
  # One server for the whole run keeps each test process quick to start.
  wineserver -p >/dev/null 2>&1 || true
  # Start Wine's own services now, outside any test's output pipe: a service
  # that inherits such a pipe keeps the reader waiting for its end.
  /usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1 || true
}

wine_env_stop() {
  wineserver -k >/dev/null 2>&1 || true
  if [[ -n $wine_xvfb_pid ]]; then
    kill "$wine_xvfb_pid" 2>/dev/null || true
    wait "$wine_xvfb_pid" 2>/dev/null || true
  fi
}

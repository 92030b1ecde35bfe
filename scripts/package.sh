#!/usr/bin/env bash
# Builds the packages users download, into dist/ (or $ORBELUNE_DIST).
#   bash scripts/package.sh [KIND...]     KIND: zip, deb, or all (the default)
#   zip  the Windows program: orbelune-VERSION-windows-x64.zip with
#        orbelune.exe, readme.txt and LICENSE.txt, from the cross build in
#        build-win/ (or $ORBELUNE_WIN_BUILD), which is configured and built
#        if needed.
#   deb  the Linux program: orbelune_VERSION_ARCH.deb (CPack) with the
#        program, its bridge library, the manual page and the systemd user
#        unit, from a plain Release build in build-deb/ (or
#        $ORBELUNE_DEB_BUILD) as a user would configure it: no -Werror.
# Each kind is one package_KIND function below and one entry in `kinds`.
# Packages are reproducible: the files carry the last commit's time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dist=${ORBELUNE_DIST:-$root/dist}
kinds=(zip deb)

# The project's version as CMake has it, from a configured build.
project_version() {
  sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/CMakeCache.txt"
}

# One time stamp for every packaged file; zip keeps local times, so UTC.
export TZ=UTC
stamp=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 1767225600)

package_zip() {
  local build=${ORBELUNE_WIN_BUILD:-$root/build-win}
  if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DORBELUNE_BENCH=OFF
  fi
  cmake --build "$build" --target orbelune_windows -j "${ORBELUNE_JOBS:-2}"
  local version name stage
  version=$(project_version "$build")
  name=orbelune-$version-windows-x64
  stage=$build/package/$name
  rm -rf "$build/package"
  mkdir -p "$stage" "$dist"
  cp "$build/src/programs/windows/orbelune.exe" "$stage/"
  # Text files with Windows line ends, for every editor there.
  sed 's/\r*$/\r/' "$build/src/programs/windows/readme.txt" >"$stage/readme.txt"
  sed 's/\r*$/\r/' "$root/LICENSE" >"$stage/LICENSE.txt"
  find "$build/package" -exec touch -h -d "@$stamp" {} +
  rm -f "$dist/$name.zip"
  (cd "$build/package" &&
    zip -q -X "$dist/$name.zip" "$name/orbelune.exe" "$name/readme.txt" "$name/LICENSE.txt")
  unzip -tq "$dist/$name.zip" >/dev/null
  echo "== $dist/$name.zip"
  unzip -l "$dist/$name.zip"
}

package_deb() {
  local build=${ORBELUNE_DEB_BUILD:-$root/build-deb}
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DORBELUNE_TESTS=OFF -DORBELUNE_BENCH=OFF
  cmake --build "$build" -j "${ORBELUNE_JOBS:-2}"
  rm -rf "$build/package"
  mkdir -p "$dist"
  # CPack stamps the package's files with this time.
  (cd "$build" && SOURCE_DATE_EPOCH=$stamp cpack -G DEB -B "$build/package" >/dev/null)
  local deb
  deb=$(find "$build/package" -maxdepth 1 -name 'orbelune_*.deb')
  cp "$deb" "$dist/"
  echo "== $dist/$(basename "$deb")"
  dpkg-deb --field "$deb" Package Version Architecture Depends Recommends
  dpkg-deb --contents "$deb"
}

wanted=("${@:-all}")
for kind in "${wanted[@]}"; do
  case $kind in
    all) for k in "${kinds[@]}"; do "package_$k"; done ;;
    *)
      if [[ " ${kinds[*]} " != *" $kind "* ]]; then
        echo "package.sh: unknown package kind '$kind' (known: ${kinds[*]} all)" >&2
        exit 2
      fi
      "package_$kind"
      ;;
  esac
done

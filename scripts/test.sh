#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: format check, the
# release build's tests (including real mounts and workloads), the Debian
# package from a plain Release build (installed, checked and removed), the
# sanitizer build's tests, a bounded fuzz run, and the Windows build's tests
# under Wine. Warnings stop the test builds (ORBELUNE_WERROR), not the
# package's. Run as root on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/check-format.sh

echo "== release build"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBELUNE_WERROR=ON
cmake --build build/release
# Two at a time: most tests wait on mounts and processes, not on a core.
ctest --test-dir build/release --output-on-failure --timeout 900 -j2

echo "== Debian package: plain Release build, installed, checked and removed"
bash scripts/test-package.sh

echo "== sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORBELUNE_SANITIZE=ON -DORBELUNE_WERROR=ON \
  -DORBELUNE_BENCH=OFF
cmake --build build/asan
LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" \
  ctest --test-dir build/asan --output-on-failure --timeout 900 -LE slow

echo "== fuzzing callback sequences and the image reader (bounded)"
bash scripts/fuzz.sh 60 -seed=1  # a fixed seed keeps CI repeatable
FUZZ=image bash scripts/fuzz.sh 30 -seed=1

if [[ -f cmake/mingw-w64.cmake ]]; then
  echo "== Windows build, tests under Wine"
  bash scripts/test-windows.sh
fi

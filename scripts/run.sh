#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job. Run as root on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release
exec build/release/src/programs/linux/orbelune-selfcheck

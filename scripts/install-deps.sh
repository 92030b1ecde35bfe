#!/usr/bin/env bash
# Installs every Debian package that building, running and testing need.
# Idempotent: asks apt only when something is missing. Run as root.
set -euo pipefail

packages=(
  # build and test
  build-essential cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # OpenCL: loader, headers and the CPU runtime for machines without a GPU
  ocl-icd-libopencl1 ocl-icd-opencl-dev opencl-headers pocl-opencl-icd clinfo
  # the Linux drive
  libfuse3-dev fuse3
  # the Windows build and its tests
  g++-mingw-w64-x86-64 wine64 wine xvfb x11-utils imagemagick
  # the packages users download, and the Debian package's checks (its
  # shared-library dependencies, its manual page, its systemd user unit)
  zip unzip dpkg-dev groff-base systemd
  # file-system exercisers and benchmarks
  fio stress-ng dbench hyperfine
  # ext4 and swap on a loop device over a file on the drive
  e2fsprogs mount util-linux
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q "${missing[@]}"
fi

#!/usr/bin/env bash
# Installs every build and test dependency on a fresh Debian 12 machine.
# Run as root. Safe to run again: apt-get skips what is already installed.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

packages=(
  # build
  build-essential cmake pkg-config ninja-build git
  # libraries
  libplist-dev libcli11-dev nlohmann-json3-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # the window of orva-updater and its offscreen test
  qt6-base-dev qt6-base-dev-tools libgl-dev libxcb1-dev
  # fuzzing, sanitizers, lock annotations and the format check
  clang libclang-rt-dev clang-format
  # the Windows programmer: cross compiler, resource compiler, and Wine with a virtual X server
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine64 xvfb xauth xdotool imagemagick
  # manual pages from --help, and the Debian package and its checks
  help2man dpkg-dev lintian desktop-file-utils man-db appstream
  # the kernel tier: a virtual machine booting Debian's kernel (fetched by
  # scripts/kernel-test.sh with apt-get download) from an initramfs of busybox
  # and the kernel's modules; aseqdump as a sequencer client in the guest
  qemu-system-x86 busybox-static cpio kmod alsa-utils
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

#!/usr/bin/env bash
# Installs everything the build and the tests need on a bare Debian 12, as root.
# Safe to run again: apt skips what is already there.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps.sh: run as root (it calls apt-get)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive

# wine32 lives in the i386 architecture; wine64 (for the 64-bit build's tests)
# in the machine's own.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi

apt-get update -q

apt-get install -y -q --no-install-recommends \
  build-essential cmake ninja-build pkg-config git ca-certificates \
  libusb-1.0-0-dev \
  googletest libgtest-dev libgmock-dev libbenchmark-dev \
  umockdev libumockdev-dev \
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 \
  mingw-w64-i686-dev \
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
  mingw-w64-x86-64-dev \
  wine wine32:i386 wine64 \
  dpkg-dev autoconf automake libtool \
  clang libclang-rt-14-dev \
  tmux procps zip unzip python3 \
  gnuplot-nox \
  cmark-gfm

echo "install-deps.sh: done"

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

# The Windows builds cross-build libusb from Debian's libusb-1.0 source
# package, which apt-get source only finds where deb-src entries exist: each
# deb entry gets its deb-src twin, in the deb822 file and in the classic list.
enable_deb_src() {
  local f=/etc/apt/sources.list.d/debian.sources
  if [ -f "$f" ] && grep -E '^Types:' "$f" | grep -vq 'deb-src'; then
    sed -i -E '/^Types:/{/deb-src/!s/$/ deb-src/}' "$f"
  fi
  f=/etc/apt/sources.list
  if [ -f "$f" ]; then
    local add
    add=$(grep -E '^[[:space:]]*deb[[:space:]]' "$f" |
      sed -E 's/^[[:space:]]*deb[[:space:]]/deb-src /' |
      while IFS= read -r line; do grep -qxF "$line" "$f" || echo "$line"; done || true)
    if [ -n "$add" ]; then
      printf '%s\n' "$add" >>"$f"
    fi
  fi
}
enable_deb_src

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
  dpkg-dev \
  clang libclang-rt-14-dev \
  tmux procps zip unzip python3 locales \
  gnuplot-nox \
  cmark-gfm

# libusb's source, unpacked (with Debian's patches applied) where the Windows
# builds look for it (LUMENPORT_LIBUSB_SOURCE, cmake/LibusbMingw.cmake), at the
# version of the libusb the native build links. Fetched again only when that
# version changes.
libusb_source=/usr/local/src/lumenport/libusb-1.0
libusb_version=$(dpkg-query -W -f='${Version}' libusb-1.0-0-dev)
if [ ! -f "$libusb_source/libusb/libusb.h" ] ||
   [ "$(cat "$libusb_source.version" 2>/dev/null)" != "$libusb_version" ]; then
  fetch=$(mktemp -d)
  (cd "$fetch" && apt-get source -q --download-only "libusb-1.0=$libusb_version")
  rm -rf -- "$libusb_source" "$libusb_source.version"
  mkdir -p -- "$(dirname -- "$libusb_source")"
  dpkg-source --no-check --no-copy -x "$fetch"/libusb-1.0_*.dsc "$libusb_source"
  echo "$libusb_version" >"$libusb_source.version"
  rm -rf -- "$fetch"
fi

# The Unix locales of a Japanese and a Russian Windows: Wine takes a program's
# ANSI code page (932, 1251) from the locale, and converts file names with its
# character set, which only a generated locale has.
for locale in ja_JP ru_RU; do
  if ! locale -a | grep -qix "$locale.utf-\?8"; then
    localedef -i "$locale" -f UTF-8 "$locale.UTF-8"
  fi
done

echo "install-deps.sh: done"

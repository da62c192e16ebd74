#!/usr/bin/env bash
# Cross-builds a static libusb 1.0 for Windows (posix threads flavour of Debian's
# MinGW-w64) from Debian's libusb-1.0 source package: for 32-bit Windows
# (i686-w64-mingw32, the default) or 64-bit Windows (x86_64-w64-mingw32).
#
# Usage: cmake/build-libusb-mingw.sh OUT_DIR [HOST]
#
# The Windows build runs it as a build step (cmake/LibusbMingw.cmake). Leaves
# OUT_DIR/prefix/include/libusb-1.0/libusb.h and OUT_DIR/prefix/lib/libusb-1.0.a.
# A finished build is reused: when the stamp in the prefix matches this recipe,
# the script returns at once. Build logs go to OUT_DIR/work/*.log.
#
# Fetching the source needs root the first time if deb-src lines have to be
# enabled (apt-get update). Nothing is fetched except through apt.
#
# The source is unpacked, configured and built in a private temporary folder at
# a path without blanks or other characters that configure refuses ("unsafe
# srcdir value") and that CFLAGS cannot carry (make splits them at blanks), so
# OUT_DIR may lie anywhere; TMPDIR is used when its path is such a path, else
# /tmp or /var/tmp. Every path of that folder is mapped away in what is built,
# so the library's bytes do not depend on where it was built.
set -euo pipefail

prog="build-libusb-mingw.sh"
die() { echo "$prog: $*" >&2; exit 1; }
log() { echo "$prog: $*" >&2; }

if [ $# -lt 1 ] || [ $# -gt 2 ] || [ -z "$1" ]; then
  die "usage: $prog OUT_DIR [HOST]"
fi

host=${2:-i686-w64-mingw32}
case "$host" in
  i686-w64-mingw32|x86_64-w64-mingw32) ;;
  *) die "unknown HOST $host (i686-w64-mingw32 or x86_64-w64-mingw32)" ;;
esac
cc=$host-gcc-posix
cxx=$host-g++-posix
# -g: the release keeps libusb's debugging information in its .debug files.
# The source and build paths are mapped to relative ones (see configure below),
# so that the library holds no trace of where it was built.
cflags="-O2 -g"
# Changing anything here must invalidate old builds, so it goes into the stamp.
recipe="host=$host cc=$cc cflags=$cflags file-prefix-map static-only"

mkdir -p -- "$1" || die "cannot create $1"
out=$(cd -- "$1" && pwd -P)
prefix=$out/prefix
work=$out/work
stamp=$prefix/.libusb-mingw-stamp
lib=$prefix/lib/libusb-1.0.a
header=$prefix/include/libusb-1.0/libusb.h

is_built() {
  [ -f "$lib" ] && [ -f "$header" ] && [ -f "$stamp" ] &&
    grep -qxF "recipe: $recipe" "$stamp" && grep -q '^source: libusb-1.0 ' "$stamp"
}

if is_built; then
  exit 0
fi

# Two builds of the same build tree must not build over each other.
exec 9>"$out/.lock"
if command -v flock >/dev/null 2>&1; then
  flock 9 || die "cannot lock $out/.lock"
  if is_built; then
    exit 0
  fi
fi

for tool in "$cc" "$cxx" "$host-ar" "$host-ranlib" apt-get dpkg-source make; do
  command -v "$tool" >/dev/null 2>&1 ||
    die "$tool not found (run scripts/install-deps.sh)"
done

# apt-get source only sees packages when deb-src entries exist. Enables them in
# the deb822 file and/or the classic list, then refreshes the index.
enable_deb_src() {
  [ "$(id -u)" -eq 0 ] || die "deb-src entries are missing and enabling them needs root"
  local changed=0 f backup=$out/apt-backup
  mkdir -p -- "$backup"
  f=/etc/apt/sources.list.d/debian.sources
  if [ -f "$f" ] && grep -Eq '^Types:' "$f" && grep -E '^Types:' "$f" | grep -vq 'deb-src'; then
    cp -p -- "$f" "$backup/"
    sed -i -E '/^Types:/{/deb-src/!s/$/ deb-src/}' "$f"
    changed=1
  fi
  f=/etc/apt/sources.list
  if [ -f "$f" ] && grep -Eq '^[[:space:]]*deb[[:space:]]' "$f"; then
    local add
    add=$(grep -E '^[[:space:]]*deb[[:space:]]' "$f" |
      sed -E 's/^[[:space:]]*deb[[:space:]]/deb-src /' |
      while IFS= read -r line; do grep -qxF "$line" "$f" || echo "$line"; done)
    if [ -n "$add" ]; then
      cp -p -- "$f" "$backup/"
      printf '%s\n' "$add" >>"$f"
      changed=1
    fi
  fi
  [ "$changed" -eq 1 ] || die "apt-get source cannot find libusb-1.0 and there is no deb line to pair a deb-src line with"
  log "enabled deb-src entries; running apt-get update"
  apt-get update -q >"$work/apt-update.log" 2>&1 ||
    die "apt-get update failed, see $work/apt-update.log"
}

# A path that configure takes as a source folder and that survives make's
# splitting of CFLAGS.
safe_path() {
  case "$1" in
    *[[:space:]\\\"\#\$\&\'\`]*|'') return 1 ;;
  esac
}
private=""
for base in "${TMPDIR:-}" /tmp /var/tmp; do
  if [ -n "$base" ] && safe_path "$base" && [ -d "$base" ] && [ -w "$base" ]; then
    private=$(mktemp -d "$base/lumenport-libusb.XXXXXX") && break
    private=""
  fi
done
[ -n "$private" ] || die "no temporary folder at a path without blanks to build in (tried TMPDIR, /tmp, /var/tmp)"
trap 'rm -rf -- "$private"' EXIT

rm -rf -- "$work"
mkdir -p -- "$work" "$private/src"

# Without a deb-src index apt-get source says "You must put some 'deb-src' URIs"
# or "Unable to find a source package"; any other failure is a real
# download/unpack error and is not worth touching the apt configuration for.
fetch() {
  (cd "$private/src" && apt-get source -q libusb-1.0) >"$work/apt-source.log" 2>&1
}
if ! fetch; then
  if grep -qiE 'unable to find a source package|must put some .?(deb-src|source).? URIs' "$work/apt-source.log"; then
    enable_deb_src
    rm -rf -- "$private/src" && mkdir -p -- "$private/src"
    fetch || die "apt-get source libusb-1.0 failed, see $work/apt-source.log"
  else
    die "apt-get source libusb-1.0 failed, see $work/apt-source.log"
  fi
fi

dsc=$(find "$private/src" -maxdepth 1 -name 'libusb-1.0_*.dsc' | head -n1)
[ -n "$dsc" ] || die "no libusb-1.0 .dsc after apt-get source (see $work/apt-source.log)"
version=$(sed -n 's/^Version:[[:space:]]*//p' "$dsc" | head -n1)
srcdir=$(find "$private/src" -mindepth 1 -maxdepth 1 -type d -name 'libusb-1.0-*' | head -n1)
if [ -z "$srcdir" ] || [ ! -f "$srcdir/libusb/libusb.h" ]; then
  die "apt-get source did not unpack the tree (see $work/apt-source.log)"
fi

# dpkg-source has applied Debian's own patches, if the package has any (2:1.0.26-1
# has none). They are named so that a Windows build they break points at them.
if [ -f "$srcdir/debian/patches/series" ] && grep -q '[^[:space:]]' "$srcdir/debian/patches/series"; then
  log "Debian patches applied: $(grep -v '^#' "$srcdir/debian/patches/series" | tr '\n' ' ')"
fi

cd -- "$srcdir"
if [ ! -x configure ]; then
  log "no generated configure in the source; running autoreconf -fi"
  autoreconf -fi >"$work/autoreconf.log" 2>&1 || die "autoreconf failed, see $work/autoreconf.log"
fi

# An explicit --build keeps configure in cross mode even where binfmt_misc would
# let it run the test .exe files through Wine.
build=$(dpkg-architecture -qDEB_BUILD_GNU_TYPE 2>/dev/null || ./config.guess)

mkdir -p -- "$private/build"
cd -- "$private/build"
# assert() in libusb names its source files; they read libusb-1.0-<version>/...
prefix_maps="-ffile-prefix-map=$srcdir=$(basename -- "$srcdir") -ffile-prefix-map=$private/build=."
log "configuring libusb $version for $host"
"$srcdir/configure" \
  --build="$build" --host="$host" --prefix="$private/prefix" \
  --enable-static --disable-shared \
  --disable-examples-build --disable-tests-build \
  CC="$cc" CXX="$cxx" AR="$host-ar" RANLIB="$host-ranlib" \
  CFLAGS="$cflags $prefix_maps" CXXFLAGS="$cflags $prefix_maps" >"$work/configure.log" 2>&1 || {
  cp -f -- config.log "$work/config.log" 2>/dev/null
  die "configure failed, see $work/configure.log and $work/config.log"
}

jobs=$(nproc 2>/dev/null || echo 2)
log "building"
make -j"$jobs" >"$work/make.log" 2>&1 || die "make failed, see $work/make.log"

make install >"$work/install.log" 2>&1 || die "make install failed, see $work/install.log"
# libtool archives only confuse consumers of a static-only prefix, and the
# pkg-config file names the private folder, which is about to go: the prefix
# is used by its path.
rm -rf -- "$private/prefix"/lib/*.la "$private/prefix/lib/pkgconfig"
if find "$private/prefix" -iname '*.dll*' | grep -q .; then
  die "a DLL ended up in the install; the build must be static only"
fi
rm -rf -- "$prefix"
cp -R -- "$private/prefix" "$prefix" || die "cannot copy the install into $prefix"
if [ ! -f "$lib" ] || [ ! -f "$header" ]; then
  die "install did not produce $lib and $header"
fi

printf 'source: libusb-1.0 %s\nrecipe: %s\n' "$version" "$recipe" >"$stamp"
log "installed libusb $version into $prefix"

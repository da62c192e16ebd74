#!/usr/bin/env bash
# Builds the download for users, dist/lumenport-<version>-win32.zip: the DLL, the
# panel, the user's guide, the licence and a sample segatools.ini fragment.
#
# Uses the windows preset in a build tree of its own (build/release, configured
# afresh each time, without the tests), so it leaves build/windows alone. The
# version is the CMake project version.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
jobs=$(nproc)

if [ -n "$(git status --porcelain 2>/dev/null)" ]; then
  echo "release.sh: note: the working tree has uncommitted changes; the zip is built from them" >&2
fi

mkdir -p "$build"
echo "release.sh: configuring $build (log: $build/configure.log)"
cmake --preset windows -B "$build" --fresh -DLUMENPORT_TESTS=OFF >"$build/configure.log" 2>&1 ||
  { tail -n 30 "$build/configure.log"; echo "release.sh: configure failed" >&2; exit 1; }
echo "release.sh: building (log: $build/build.log)"
cmake --build "$build" --target release_zip -j "$jobs" >"$build/build.log" 2>&1 ||
  { tail -n 30 "$build/build.log"; echo "release.sh: build failed" >&2; exit 1; }

zip=$(cat "$build/release/zip-path.txt")
mkdir -p dist
cp -f -- "$zip" dist/
out=dist/$(basename -- "$zip")
echo "release.sh: $out"
unzip -l "$out"
sha256sum "$out"

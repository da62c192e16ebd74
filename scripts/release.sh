#!/usr/bin/env bash
# Builds the download for users, dist/lumenport-<version>-win32.zip: both DLLs
# (lumenport.dll, 32-bit, and lumenport_x64.dll, 64-bit), both panels, the user's
# guide, the licence and a sample segatools.ini fragment. The binaries in it are
# stripped; their debugging information is in
# dist/lumenport-<version>-win32-symbols.zip, one NAME.debug for each.
#
# The zips are reproducible: the same commit gives the same bytes wherever it is
# built (scripts/check-reproducible.sh checks it). Every date in them is the
# commit's (SOURCE_DATE_EPOCH, which may be set beforehand).
#
# Uses the windows-x64 and windows presets in build trees of their own
# (build/release-x64 and build/release, configured afresh each time, without the
# tests), so it leaves build/windows and build/windows-x64 alone. The 32-bit
# build makes the zip and takes the 64-bit files from build/release-x64. The
# version is the CMake project version.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
build_x64=build/release-x64
jobs=$(nproc)
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH

if [ -n "$(git status --porcelain 2>/dev/null)" ]; then
  echo "release.sh: note: the working tree has uncommitted changes; the zip is built from them" >&2
fi

mkdir -p "$build_x64"
echo "release.sh: configuring $build_x64 (log: $build_x64/configure.log)"
cmake --preset windows-x64 -B "$build_x64" --fresh -DLUMENPORT_TESTS=OFF >"$build_x64/configure.log" 2>&1 ||
  { tail -n 30 "$build_x64/configure.log"; echo "release.sh: configure failed" >&2; exit 1; }
echo "release.sh: building (log: $build_x64/build.log)"
cmake --build "$build_x64" --target release_binaries -j "$jobs" >"$build_x64/build.log" 2>&1 ||
  { tail -n 30 "$build_x64/build.log"; echo "release.sh: build failed" >&2; exit 1; }

mkdir -p "$build"
echo "release.sh: configuring $build (log: $build/configure.log)"
cmake --preset windows -B "$build" --fresh -DLUMENPORT_TESTS=OFF \
  -DLUMENPORT_X64_BUILD_DIR="$PWD/$build_x64" >"$build/configure.log" 2>&1 ||
  { tail -n 30 "$build/configure.log"; echo "release.sh: configure failed" >&2; exit 1; }
echo "release.sh: building (log: $build/build.log)"
cmake --build "$build" --target release_zip -j "$jobs" >"$build/build.log" 2>&1 ||
  { tail -n 30 "$build/build.log"; echo "release.sh: build failed" >&2; exit 1; }

mkdir -p dist
while IFS= read -r zip; do
  cp -f -- "$zip" dist/
  out=dist/$(basename -- "$zip")
  echo "release.sh: $out"
  unzip -l "$out"
  sha256sum "$out"
done <"$build/release/zip-path.txt"

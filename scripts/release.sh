#!/usr/bin/env bash
# Builds the download for users, dist/lumenport-<version>-windows.zip: both DLLs
# (lumenport.dll, 32-bit, and lumenport_x64.dll, 64-bit), both panels, the user's
# guide, the licence and a sample segatools.ini fragment. The binaries in it are
# stripped; their debugging information is in
# dist/lumenport-<version>-windows-symbols.zip, one NAME.debug for each.
#
# The zips are reproducible: the same commit gives the same bytes wherever it is
# built (scripts/check-reproducible.sh checks it). Every date in them is the
# commit's (SOURCE_DATE_EPOCH, which may be set beforehand).
#
# The release workflow preset does the work, configured afresh each time and
# without the tests, in build trees of its own (build/release-x64, then
# build/release, which makes the zip), so it leaves build/windows and
# build/windows-x64 alone. The version is the CMake project version.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH

if [ -n "$(git status --porcelain 2>/dev/null)" ]; then
  echo "release.sh: note: the working tree has uncommitted changes; the zip is built from them" >&2
fi

mkdir -p build
log=build/release.log
echo "release.sh: building (log: $log)"
cmake --workflow --preset release --fresh >"$log" 2>&1 ||
  { tail -n 30 "$log"; echo "release.sh: the build failed" >&2; exit 1; }

mkdir -p dist
while IFS= read -r zip; do
  cp -f -- "$zip" dist/
  out=dist/$(basename -- "$zip")
  echo "release.sh: $out"
  unzip -l "$out"
  sha256sum "$out"
done <build/release/release/zip-path.txt

#!/usr/bin/env bash
# Checks that a commit's release is reproducible: clones the commit twice, into
# two fresh folders of different names and depths under one temporary folder,
# runs scripts/release.sh in each, and compares the zips and every binary and
# .debug file built, byte for byte. Prints the SHA-256 of each zip.
#
# Usage: scripts/check-reproducible.sh [--download ZIP]... [COMMIT]
#
# COMMIT (default HEAD) is anything git rev-parse takes, e.g. a tag: v0.1.0.
# --download ZIP also compares a downloaded zip (the release or its symbols
# zip) with the one of the same name the rebuilds made. Exit status 0: all the
# same; 1: something differs (the clones are kept for a look; their folder is
# printed); 2: a build failed or the usage is wrong.
#
# The bytes match where the toolchain matches: the packages of
# scripts/install-deps.sh on Debian 12 (MinGW-w64 GCC, binutils, Python's zlib).
# KEEP=1 keeps the clones even when everything matches.
set -euo pipefail

prog=check-reproducible.sh
usage() { echo "usage: $prog [--download ZIP]... [COMMIT]" >&2; exit 2; }
downloads=()
commit=HEAD
while [ $# -gt 0 ]; do
  case "$1" in
    --download)
      [ $# -ge 2 ] || usage
      [ -f "$2" ] || { echo "$prog: no file $2" >&2; exit 2; }
      downloads+=("$(cd -- "$(dirname -- "$2")" && pwd)/$(basename -- "$2")")
      shift 2 ;;
    -h|--help) usage ;;
    -*) usage ;;
    *) commit=$1; shift ;;
  esac
done

repo=$(cd "$(dirname "$0")/.." && pwd)
sha=$(git -C "$repo" rev-parse --verify "$commit^{commit}") ||
  { echo "$prog: $commit is not a commit in $repo" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/lumenport-reproducible.XXXXXX")
keep=${KEEP:-0}
cleanup() { [ "$keep" = 1 ] || rm -rf -- "$work"; }
trap cleanup EXIT

# Two clones whose paths differ in name and in length, so that any path that
# leaks into a file shows as a difference.
clones=("$work/first/lumenport" "$work/second/deeper/lumenport-rebuild")
start=$(date +%s)
for clone in "${clones[@]}"; do
  mkdir -p -- "$(dirname -- "$clone")"
  git clone -q --no-checkout -- "$repo" "$clone"
  git -C "$clone" -c advice.detachedHead=false checkout -q --detach "$sha"
  echo "$prog: building $sha in $clone (log: $clone.log)"
  # The commit alone decides every date in the zips.
  if ! (cd "$clone" && env -u SOURCE_DATE_EPOCH scripts/release.sh) >"$clone.log" 2>&1; then
    tail -n 30 "$clone.log"
    echo "$prog: the release build in $clone failed" >&2
    keep=1
    exit 2
  fi
done
echo "$prog: both builds took $(( $(date +%s) - start )) s"

# What a build leaves: the zips, the guide rendered to HTML, and the binaries
# and .debug files of both bitnesses as linked and as shipped (not the test
# programs of libusb's configure, nor CMake's own).
built_files() {
  (cd "$1" && {
    find dist -maxdepth 1 -name '*.zip'
    find build/release/release/text -name '*.html'
    find build/release build/release-x64 \( -name CMakeFiles -o -name libusb \) -prune -o \
      -type f \( -name '*.dll' -o -name '*.exe' -o -name '*.debug' \) -print
  } | LC_ALL=C sort)
}
first=${clones[0]} second=${clones[1]}
list_first=$(built_files "$first")
list_second=$(built_files "$second")
[ -n "$list_first" ] || { echo "$prog: the build in $first left no files" >&2; keep=1; exit 2; }
different=0
if [ "$list_first" != "$list_second" ]; then
  echo "DIFFERENT: the two builds made different sets of files:"
  diff <(echo "$list_first") <(echo "$list_second") || true
  different=1
fi
count=0
while IFS= read -r file; do
  [ -f "$second/$file" ] || continue
  count=$((count + 1))
  if ! cmp -s -- "$first/$file" "$second/$file"; then
    echo "DIFFERENT: $file"
    different=1
  fi
done <<<"$list_first"
echo "$prog: compared $count files"

for zip in "$first"/dist/*.zip; do
  name=$(basename -- "$zip")
  echo "SHA-256 of $name:"
  (cd "$first/dist" && sha256sum -- "$name" | sed "s#\$#  (first build)#")
  (cd "$second/dist" && sha256sum -- "$name" | sed "s#\$#  (second build)#")
done
for download in "${downloads[@]}"; do
  name=$(basename -- "$download")
  if [ ! -f "$first/dist/$name" ]; then
    echo "DIFFERENT: the rebuild makes no $name (it makes: $(cd "$first/dist" && echo *.zip))"
    different=1
    continue
  fi
  (cd "$(dirname -- "$download")" && sha256sum -- "$name" | sed "s#\$#  (download)#")
  if cmp -s -- "$download" "$first/dist/$name"; then
    echo "$prog: $download is the same as the rebuild"
  else
    echo "DIFFERENT: $download is not the $name that $sha builds"
    different=1
  fi
done

if [ "$different" -ne 0 ]; then
  keep=1
  echo "$prog: NOT reproducible; the clones are kept in $work" >&2
  exit 1
fi
echo "$prog: reproducible: both builds of $sha gave the same bytes"

#!/usr/bin/env bash
# The release tests: each subcommand checks one thing about the zip as a user
# unpacks it, and fails (exit 1) with a line saying what is wrong.
#
#   release_test.sh unpack ZIP DIR
#   release_test.sh contents ZIP PACKAGE UNPACKED_PACKAGE NAME,NAME,... BUILT,BUILT,...
#   release_test.sh ini PROBE INI KEY_BINDINGS_HEADER
#   release_test.sh version PROBE FILE EXPECTED_LINE...
#   release_test.sh host LUMENPORT_HOST DLL
#   release_test.sh version-flag PANEL VERSION
#
# Windows programs run under wine; the environment (WINEPREFIX...) comes from ctest.
set -euo pipefail

fail() { echo "FAIL: $*"; exit 1; }
# Wine's console output ends lines with CR LF. The runner repeats a run that
# Wine itself crashed.
wine_run=$(dirname "$0")/../cmake/wine-run.sh
run_wine() { "$wine_run" "$@" </dev/null 2>/dev/null | tr -d '\r'; }

# The Machine field of a PE file's COFF header, in hex (014c i386, 8664 x86-64).
pe_machine() {
  local header
  header=$(od -An -t u4 -j 60 -N 4 -- "$1" | tr -d ' ')
  [ "$(od -An -c -j "$header" -N 2 -- "$1" | tr -d ' ')" = "PE" ] || { echo "not-PE"; return; }
  od -An -t x2 -j $((header + 4)) -N 2 -- "$1" | tr -d ' '
}

command=$1
shift
case "$command" in
  unpack)
    zip=$1 dir=$2
    [ -f "$zip" ] || fail "no zip at $zip"
    rm -rf -- "$dir"
    mkdir -p -- "$dir"
    unzip -q "$zip" -d "$dir" || fail "unzip could not unpack $zip"
    echo "unpacked $zip into $dir"
    ;;

  contents)
    zip=$1 package=$2 unpacked=$3
    IFS=, read -r -a names <<<"$4"
    IFS=, read -r -a built <<<"$5"
    listing=$(unzip -Z1 "$zip" | sed 's#/$##' | sort)
    echo "zip listing:"; printf '  %s\n' $listing
    expected=$( (echo "$package"; for name in "${names[@]}"; do echo "$package/$name"; done) | sort)
    [ "$listing" = "$expected" ] ||
      fail "the zip should hold exactly: $(echo $expected)"
    unzip -tq "$zip" >/dev/null || fail "the zip's checksums do not match"
    # The binaries are the ones just built, not stale copies.
    for file in "${built[@]}"; do
      cmp -s -- "$file" "$unpacked/$(basename -- "$file")" ||
        fail "$(basename -- "$file") in the zip differs from the built $file"
    done
    for name in "${names[@]}"; do
      [ -s "$unpacked/$name" ] || fail "$name is empty"
    done
    # Each binary is of the bitness its name says: *_x64.dll / *_x64.exe for
    # 64-bit Windows (PE machine 8664), the others for 32-bit Windows (014c).
    for name in "${names[@]}"; do
      case "$name" in
        *_x64.dll|*_x64.exe) expected_machine=8664 ;;
        *.dll|*.exe) expected_machine=014c ;;
        *) continue ;;
      esac
      machine=$(pe_machine "$unpacked/$name")
      echo "$name: PE machine $machine"
      [ "$machine" = "$expected_machine" ] || fail "$name is for PE machine $machine, not $expected_machine"
    done
    grep -q '^MIT License' "$unpacked/LICENSE.txt" || fail "LICENSE.txt is not the MIT licence"
    grep -q 'the lumenport developers' "$unpacked/LICENSE.txt" || fail "LICENSE.txt names no copyright holder"
    for text in user-guide.md LICENSE.txt segatools-sample.ini; do
      # Every line ends in CR LF.
      [ "$(grep -c $'\r$' "$unpacked/$text")" -eq "$(wc -l <"$unpacked/$text")" ] ||
        fail "$text does not have Windows line ends"
    done
    echo "contents as expected"
    ;;

  ini)
    probe=$1 ini=$2 header=$3
    # The library's defaults, from its source: .test = 49, .service = 50, .coin = 51.
    defaults=$(grep -o 'DEFAULT_KEY_BINDINGS{[^}]*}' "$header" |
      grep -o '\.[a-z]* = [0-9]*' | sed 's/^\.//; s/ = /=/')
    [ "$(echo "$defaults" | wc -l)" -eq 3 ] || fail "cannot read the three defaults from $header"
    read_back=$(run_wine "$probe" ini "$ini" io3 test service coin)
    echo "library defaults: $(echo $defaults)"
    echo "sample read back: $(echo $read_back)"
    [ "$read_back" = "$defaults" ] ||
      fail "the sample's [io3] keys, as GetPrivateProfileInt reads them, are not the library's defaults"
    ;;

  version)
    probe=$1 file=$2
    shift 2
    output=$(run_wine "$probe" version "$file") || { echo "$output"; fail "no readable version resource in $file"; }
    echo "$output"
    for line in "$@"; do
      grep -qxF -- "$line" <<<"$output" || fail "expected the line: $line"
    done
    ;;

  host)
    host=$1 dll=$2
    # The unpacked DLL alone in its folder: it must load with nothing beside it.
    run_wine "$host" --check "$dll" || fail "the host program could not use $dll"
    ;;

  version-flag)
    panel=$1 version=$2
    output=$(run_wine "$panel" --version) || { echo "$output"; fail "$panel --version failed"; }
    echo "$output"
    [ "$output" = "lumenport-panel $version" ] || fail "--version should print: lumenport-panel $version"
    ;;

  *)
    echo "usage: see the top of $0" >&2
    exit 2
    ;;
esac

#!/usr/bin/env bash
# The release tests: each subcommand checks one thing about the zip as a user
# unpacks it, and fails (exit 1) with a line saying what is wrong.
#
#   release_test.sh unpack ZIP DIR
#   release_test.sh contents ZIP PACKAGE UNPACKED_PACKAGE NAME,NAME,... SHIPPED,SHIPPED,...
#   release_test.sh symbols SYMBOLS_ZIP PACKAGE UNPACKED_PACKAGE UNPACKED_SYMBOLS BUILT,BUILT,...
#   release_test.sh symbols-faults SYMBOLS_ZIP PACKAGE UNPACKED_PACKAGE UNPACKED_SYMBOLS BUILT,BUILT,...
#   release_test.sh ini PROBE INI KEY_BINDINGS_HEADER GUIDE_MD
#   release_test.sh guide-html CHECKER RENDERER CMARK_GFM GUIDE_MD GUIDE_HTML
#   release_test.sh guide-html-faults CHECKER GUIDE_MD GUIDE_HTML
#   release_test.sh version PROBE FILE EXPECTED_LINE...
#   release_test.sh host LUMENPORT_HOST DLL
#   release_test.sh version-flag PANEL "VERSION (commit COMMIT)"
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

# The MinGW binutils program (objdump, objcopy) for a PE file's bitness.
pe_tool() {
  case "$(pe_machine "$2")" in
    014c) echo "i686-w64-mingw32-$1" ;;
    8664) echo "x86_64-w64-mingw32-$1" ;;
    *) echo "FAIL: $2 is not a 32-bit or 64-bit x86 PE file" >&2; exit 1 ;;
  esac
}

# The names of a PE file's sections, one a line, as objdump -h lists them.
pe_sections() {
  "$(pe_tool objdump "$1")" -h -- "$1" | awk '$1 ~ /^[0-9]+$/ { print $2 }'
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
    # The binaries are the ones just built and stripped, not stale copies.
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
    for text in user-guide.md user-guide.html LICENSE.txt segatools-sample.ini; do
      # Every line ends in CR LF.
      [ "$(grep -c $'\r$' "$unpacked/$text")" -eq "$(wc -l <"$unpacked/$text")" ] ||
        fail "$text does not have Windows line ends"
    done
    echo "contents as expected"
    ;;

  symbols)
    zip=$1 package=$2 unpacked=$3 symbols=$4
    IFS=, read -r -a built <<<"$5"
    listing=$(unzip -Z1 "$zip" | sed 's#/$##' | sort)
    echo "symbols zip listing:"; printf '  %s\n' $listing
    expected=$( (echo "$package"; for file in "${built[@]}"; do echo "$package/$(basename -- "$file").debug"; done) | sort)
    [ "$listing" = "$expected" ] || fail "the symbols zip should hold exactly: $(echo $expected)"
    unzip -tq "$zip" >/dev/null || fail "the symbols zip's checksums do not match"
    scratch=$(mktemp -d)
    trap 'rm -rf -- "$scratch"' EXIT
    for file in "${built[@]}"; do
      name=$(basename -- "$file")
      shipped=$unpacked/$name debug=$symbols/$name.debug
      [ -f "$shipped" ] || fail "$name is not in the download"
      [ -f "$debug" ] || fail "$name.debug is not in the symbols zip"
      objcopy=$(pe_tool objcopy "$shipped")
      sections=$(pe_sections "$shipped")
      debug_sections=$(grep '^\.debug' <<<"$sections" || true)
      [ -z "$debug_sections" ] || fail "$name ships with debugging sections: $(echo $debug_sections)"
      grep -qx '\.gnu_debuglink' <<<"$sections" || fail "$name has no .gnu_debuglink section"
      pe_sections "$debug" | grep -x '\.debug_info' >/dev/null || fail "$name.debug holds no debugging information"
      # The debug link: the debug file's name, NUL, zeros up to a multiple of
      # four bytes, then the CRC-32 of the debug file, little-endian.
      "$objcopy" --dump-section .gnu_debuglink="$scratch/link" -- "$shipped" "$scratch/dumped" ||
        fail "cannot read the .gnu_debuglink section of $name"
      read -r link_name link_crc < <(python3 -c '
import sys
data = open(sys.argv[1], "rb").read()
end = data.index(0)
offset = (end + 4) & ~3
print(data[:end].decode(), "%08x" % int.from_bytes(data[offset:offset + 4], "little"))' "$scratch/link")
      debug_crc=$(python3 -c 'import sys, zlib; print("%08x" % zlib.crc32(open(sys.argv[1], "rb").read()))' "$debug")
      echo "$name: no debugging sections; links $link_name, CRC-32 $link_crc; $name.debug has CRC-32 $debug_crc"
      [ "$link_name" = "$name.debug" ] || fail "$name links $link_name, not $name.debug"
      [ "$link_crc" = "$debug_crc" ] || fail "$name links a $name.debug with CRC-32 $link_crc; the one in the symbols zip has $debug_crc"
      # The code that ships is the code built, and the debug file describes it:
      # the same .text section at the same address and of the same size.
      "$objcopy" -O binary -j .text -- "$file" "$scratch/built.text"
      "$objcopy" -O binary -j .text -- "$shipped" "$scratch/shipped.text"
      cmp -s -- "$scratch/built.text" "$scratch/shipped.text" || fail "the code in $name is not that of the built $file"
      text_header() { "$(pe_tool objdump "$1")" -h -- "$1" | awk '$2 == ".text" { print $3, $4 }'; }
      [ "$(text_header "$debug")" = "$(text_header "$shipped")" ] ||
        fail "$name.debug describes a .text of $(text_header "$debug"), $name has $(text_header "$shipped") (size, address)"
    done
    echo "symbols as expected"
    ;;

  symbols-faults)
    # The symbols check on copies of the unpacked files with one fault each:
    # it must fail, and say why.
    zip=$1 package=$2 unpacked=$3 symbols=$4 built_list=$5
    IFS=, read -r -a built <<<"$built_list"
    [ "${#built[@]}" -ge 2 ] || fail "needs two binaries to swap debug files between"
    first=$(basename -- "${built[0]}") second=$(basename -- "${built[1]}")
    scratch=$(mktemp -d)
    trap 'rm -rf -- "$scratch"' EXIT
    expect_failure() {
      local what=$1 message=$2 output
      if output=$("$0" symbols "$zip" "$package" "$scratch/unpacked" "$scratch/symbols" "$built_list"); then
        fail "the symbols check passed $what"
      fi
      grep -qF -- "$message" <<<"$output" || { echo "$output"; fail "the symbols check failed $what without saying: $message"; }
      echo "caught $what: $(grep '^FAIL' <<<"$output")"
    }
    fresh_copies() {
      rm -rf -- "$scratch/unpacked" "$scratch/symbols"
      cp -r -- "$unpacked" "$scratch/unpacked"
      cp -r -- "$symbols" "$scratch/symbols"
    }
    fresh_copies
    "$0" symbols "$zip" "$package" "$scratch/unpacked" "$scratch/symbols" "$built_list" >/dev/null ||
      fail "the symbols check fails on the unchanged copies"
    cp -- "${built[0]}" "$scratch/unpacked/$first"
    expect_failure "with $first not stripped" "$first ships with debugging sections"
    fresh_copies
    cp -- "$symbols/$second.debug" "$scratch/symbols/$first.debug"
    expect_failure "with $second.debug in the place of $first.debug" "$first links a $first.debug with CRC-32"
    ;;

  ini)
    probe=$1 ini=$2 header=$3 guide=$4
    # The library's defaults, from its source: .test = 49, .service = 50, .coin = 51.
    defaults=$(grep -o 'DEFAULT_KEY_BINDINGS{[^}]*}' "$header" |
      grep -o '\.[a-z]* = [0-9]*' | sed 's/^\.//; s/ = /=/')
    [ "$(echo "$defaults" | wc -l)" -eq 3 ] || fail "cannot read the three defaults from $header"
    read_back=$(run_wine "$probe" ini "$ini" io3 test service coin)
    echo "library defaults: $(echo $defaults)"
    echo "sample read back: $(echo $read_back)"
    [ "$read_back" = "$defaults" ] ||
      fail "the sample's [io3] keys, as GetPrivateProfileInt reads them, are not the library's defaults"
    # The host's [chuniio] lines are there commented out, so that the sample
    # changes nothing the player's file sets: the host reads none of them.
    chuniio=$(run_wine "$probe" ini "$ini" chuniio path path32 path64)
    echo "sample's [chuniio] read back: $(echo $chuniio)"
    [ "$chuniio" = "$(printf 'path=missing\npath32=missing\npath64=missing')" ] ||
      fail "the sample sets a key of [chuniio]; its lines there must be commented out"
    # Uncommented, they are the lines the guide tells the player to paste, form
    # by form.
    forms() {
      python3 - "$1" "$2" <<'PYTHON'
import re, sys
text = open(sys.argv[2], encoding="utf-8").read().replace("\r\n", "\n")
if sys.argv[1] == "sample":
    # Each run of commented-out [chuniio] lines, uncommented.
    blocks = re.findall(r"^;\[chuniio\]\n(?:;[^\n]+\n)*", text, re.M)
    blocks = [re.sub(r"^;", "", block, flags=re.M) for block in blocks]
else:
    # Each ```ini block of the guide that starts with [chuniio], unindented.
    blocks = []
    for body in re.findall(r"^[ \t]*```ini\n(.*?)^[ \t]*```", text, re.M | re.S):
        block = "".join(line.strip() + "\n" for line in body.splitlines())
        if block.startswith("[chuniio]\n"):
            blocks.append(block)
print("\n".join(blocks))
PYTHON
    }
    sample_forms=$(forms sample "$ini")
    guide_forms=$(forms guide "$guide")
    echo "sample's [chuniio] forms:"; echo "$sample_forms"
    [ -n "$guide_forms" ] || fail "the guide has no [chuniio] lines to paste"
    [ "$sample_forms" = "$guide_forms" ] ||
      { echo "the guide's:"; echo "$guide_forms"; fail "the sample's [chuniio] lines are not the guide's"; }
    ;;

  guide-html)
    checker=$1 renderer=$2 cmark=$3 guide=$4 html=$5
    python3 "$checker" "$guide" "$html" || fail "the HTML guide does not hold what the Markdown does"
    # The page depends on the Markdown alone: rendered again elsewhere, the
    # same bytes.
    scratch=$(mktemp -d)
    trap 'rm -rf -- "$scratch"' EXIT
    (cd "$scratch" && python3 "$renderer" "$cmark" "$guide" "$scratch/again.html") || fail "rendering the guide again failed"
    cmp -s -- "$html" "$scratch/again.html" || fail "the shipped user-guide.html is not what $guide renders to"
    echo "user-guide.html as expected"
    ;;

  guide-html-faults)
    # The HTML check on copies of the page with one fault each: it must fail,
    # and say why.
    checker=$1 guide=$2 html=$3
    scratch=$(mktemp -d)
    trap 'rm -rf -- "$scratch"' EXIT
    python3 "$checker" "$guide" "$html" >/dev/null || fail "the HTML check fails on the unchanged page"
    expect_failure() {
      local what=$1 message=$2 output
      if output=$(python3 "$checker" "$guide" "$scratch/page.html"); then
        fail "the HTML check passed a page $what"
      fi
      grep -qF -- "$message" <<<"$output" || { echo "$output"; fail "the HTML check failed a page $what without saying: $message"; }
      echo "caught a page $what: $(grep '^FAIL' <<<"$output" | head -n 1)"
    }
    # The last row of the last table gone.
    python3 -c '
import sys
page = open(sys.argv[1], encoding="utf-8").read()
end = page.rindex("</tbody>")
start = page.rindex("<tr>", 0, end)
open(sys.argv[2], "w", encoding="utf-8").write(page[:start] + page[end:])' "$html" "$scratch/page.html"
    expect_failure "without a table row" "rows in the Markdown"
    # A table shown as a paragraph of pipes, as without the table extension.
    python3 -c '
import re, sys
page = open(sys.argv[1], encoding="utf-8").read()
page = re.sub(r"<table>.*?</table>", "<p>| a | b |</p>", page, count=1, flags=re.S)
open(sys.argv[2], "w", encoding="utf-8").write(page)' "$html" "$scratch/page.html"
    expect_failure "with a table lost" "tables, the HTML"
    # A cell's text changed.
    sed 's#<td><code>lumenport.dll</code></td>#<td><code>lumenport.so</code></td>#' "$html" >"$scratch/page.html"
    cmp -s "$html" "$scratch/page.html" && fail "the page has no cell to change"
    expect_failure "with a cell changed" "became"
    # A heading without the id a link uses.
    sed 's# id="the-controllers-driver"##' "$html" >"$scratch/page.html"
    expect_failure "without a heading's id" 'the link to "#the-controllers-driver" has no element of that id'
    # A table of log lines without the class that gives them their width.
    sed '0,/<table class="log">/s##<table>#' "$html" >"$scratch/page.html"
    cmp -s "$html" "$scratch/page.html" && fail "the page has no table of log lines"
    expect_failure "with a table of log lines not given its width" 'is not of the class "log"'
    # A heading the contents at the top leave out.
    sed 's#<li><a href="\#licence">Licence</a></li>##' "$html" >"$scratch/page.html"
    cmp -s "$html" "$scratch/page.html" && fail "the page's contents have no line to take out"
    expect_failure "whose contents leave out a heading" 'the contents do not list the heading "Licence"'
    # Something loaded from elsewhere.
    sed 's#</head>#<script src="https://example.org/x.js"></script></head>#' "$html" >"$scratch/page.html"
    expect_failure "with a remote script" "not self-contained"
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

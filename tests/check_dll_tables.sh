#!/usr/bin/env bash
# Fails unless the DLL is of the expected PE format, exports exactly the host's
# names (undecorated), imports only KERNEL32, USER32 and msvcrt (system DLLs that
# Windows maps from its own folder whatever lies beside the program: a DLL of
# any other name could be planted there; winmm's two timer functions are taken
# from the system folder at run time), and carries nothing of the platform seam
# that only the tests' library has.
#
#   check_dll_tables.sh DLL [FORMAT]
#   check_dll_tables.sh --program EXE [FORMAT]
#
# FORMAT is the file format objdump names: pei-i386 (the default, the 32-bit
# lumenport.dll) or pei-x86-64 (lumenport_x64.dll). --program checks a program
# that ships beside the DLL (the panel) the same way, but for the exports.
set -euo pipefail
program=0
if [ "$1" = --program ]; then
  program=1
  shift
fi
dll=$1
format=${2:-pei-i386}
case "$format" in
  pei-i386) objdump=i686-w64-mingw32-objdump ;;
  pei-x86-64) objdump=x86_64-w64-mingw32-objdump ;;
  *) echo "unknown format $format (pei-i386 or pei-x86-64)"; exit 2 ;;
esac
dump=$("$objdump" -p "$dll")

exports=$(printf '%s\n' "$dump" | awk '
  /^\[Ordinal\/Name Pointer\] Table/ { table = 1; next }
  table && /^[[:space:]]*\[[[:space:]]*[0-9]+\]/ { print $NF; next }
  table && NF == 0 { table = 0 }' | sort)
expected=$(printf '%s\n' DllMain chuni_io_get_api_version chuni_io_jvs_init chuni_io_jvs_poll \
  chuni_io_jvs_read_coin_counter chuni_io_slider_init chuni_io_slider_start chuni_io_slider_stop \
  chuni_io_slider_set_leds chuni_io_led_init chuni_io_led_set_colors | sort)
imports=$(printf '%s\n' "$dump" | awk '/DLL Name:/ { print $3 }' | sort -u)
echo "exports:"; printf '  %s\n' $exports
echo "imports:"; printf '  %s\n' $imports
# objdump's first lines: "FILE:     file format pei-...".
file_format=$(printf '%s\n' "$dump" | sed -n '1,5s/.*file format //p')
echo "format:"; printf '  %s\n' "$file_format"
if [ "$file_format" != "$format" ]; then
  echo "not a $format file"; exit 1
fi
if [ "$program" -eq 0 ] && [ "$exports" != "$expected" ]; then
  echo "export table differs from the host's names"; exit 1
fi
for dll_name in $imports; do
  case "${dll_name,,}" in
    kernel32.dll|user32.dll|msvcrt.dll) ;;
    *) echo "imports a DLL other than KERNEL32, USER32 and msvcrt: $dll_name"; exit 1 ;;
  esac
done
# The build tree's binaries are not stripped: their symbol tables name every
# function: the DLL's entry points, the platform calls the panel links.
symbols=$("${objdump%objdump}nm" -C "$dll")
named=' chuni_io_jvs_init$'
[ "$program" -eq 0 ] || named=' lumenport::platform::raise_timer_resolution()$'
if ! grep -q "$named" <<<"$symbols"; then
  echo "no symbol table to look for the platform seam in"; exit 1
fi
if grep -q 'lumenport::platform::seam::' <<<"$symbols"; then
  echo "carries the tests' platform seam"; exit 1
fi
echo "ok"

#!/usr/bin/env bash
# Fails unless the DLL is of the expected PE format, exports exactly the host's
# names (undecorated), imports only DLLs that every Windows system has,
# winmm.dll for the timer resolution alone, and carries nothing of the platform
# seam that only the tests' library has.
#
#   check_dll_tables.sh DLL [FORMAT]
#
# FORMAT is the file format objdump names: pei-i386 (the default, the 32-bit
# lumenport.dll) or pei-x86-64 (lumenport_x64.dll).
set -euo pipefail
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
# The functions taken from winmm.dll: the slider thread's timer resolution only.
winmm=$(printf '%s\n' "$dump" | awk '
  /DLL Name:/ { dll = tolower($3); next }
  dll == "winmm.dll" && NF == 3 && $2 ~ /^[0-9]+$/ { print $3 }
  NF == 0 { dll = "" }' | sort)

echo "exports:"; printf '  %s\n' $exports
echo "imports:"; printf '  %s\n' $imports
echo "from winmm.dll:"; printf '  %s\n' $winmm
# objdump's first lines: "FILE:     file format pei-...".
file_format=$(printf '%s\n' "$dump" | sed -n '1,5s/.*file format //p')
echo "format:"; printf '  %s\n' "$file_format"
if [ "$file_format" != "$format" ]; then
  echo "not a $format file"; exit 1
fi
if [ "$exports" != "$expected" ]; then
  echo "export table differs from the host's names"; exit 1
fi
for dll_name in $imports; do
  case "${dll_name,,}" in
    kernel32.dll|user32.dll|msvcrt.dll|advapi32.dll|ntdll.dll|ws2_32.dll|shell32.dll|ole32.dll|setupapi.dll|winmm.dll) ;;
    *) echo "imports a DLL a user may not have: $dll_name"; exit 1 ;;
  esac
done
if [ "$winmm" != "$(printf '%s\n' timeBeginPeriod timeEndPeriod)" ]; then
  echo "winmm.dll functions differ from timeBeginPeriod and timeEndPeriod"; exit 1
fi
# The build tree's DLL is not stripped: its symbol table names every function.
symbols=$("${objdump%objdump}nm" -C "$dll")
if ! grep -q ' chuni_io_jvs_init$' <<<"$symbols"; then
  echo "no symbol table to look for the platform seam in"; exit 1
fi
if grep -q 'lumenport::platform::seam::' <<<"$symbols"; then
  echo "carries the tests' platform seam"; exit 1
fi
echo "ok"

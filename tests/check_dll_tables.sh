#!/usr/bin/env bash
# Fails unless the DLL exports exactly the host's names and imports only DLLs
# that every Windows system has, winmm.dll for the timer resolution alone.
set -euo pipefail
dll=$1
dump=$(i686-w64-mingw32-objdump -p "$dll")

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
if [ "$(printf '%s\n' "$dump" | head -n 5 | grep -c 'file format pei-i386')" -ne 1 ]; then
  echo "not a PE32 i386 file"; exit 1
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
echo "ok"

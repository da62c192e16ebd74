#!/bin/sh
# A winmm.dll planted beside the program must never be loaded, neither by the
# library (as it loads and as the slider raises the timer resolution) nor by the
# panel as it starts. WINEDLLOVERRIDES=winmm=n,b has Wine search for winmm.dll as
# Windows does for a DLL that is no KnownDLL: the program's folder first.
#
#   planted_dll_test.sh WINE_RUN PLANTED_DLL HOST LIBRARY PANEL
set -u
run=$1 planted=$2 host=$3 library=$4 panel=$5
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cp "$planted" "$folder/winmm.dll"
cp "$host" "$folder/host.exe"
cp "$library" "$panel" "$folder/"
marker="$folder/planted-winmm-loaded"
WINEDLLOVERRIDES="winmm=n,b${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
export WINEDLLOVERRIDES
fail=0

# The search order is reproduced: a load by the bare name finds the planted DLL.
"$run" "$folder/host.exe" --by-name
if [ ! -e "$marker" ]; then
  echo "FAIL: a load of winmm.dll by name did not find the planted one; the test shows nothing"
  exit 1
fi
rm -f "$marker"

# The library: loaded, the slider started and stopped, winmm taken from the system folder.
out=$("$run" "$folder/host.exe" "$folder/$(basename "$library")" | tr -d '\r')
printf '%s\n' "$out"
[ -e "$marker" ] && { echo "FAIL: the library loaded the planted winmm.dll"; fail=1; }
case "$out" in
  *"winmm.dll: none"* | *"winmm.dll: unknown"*) echo "FAIL: the slider's start loaded no winmm.dll"; fail=1 ;;
  *"winmm.dll: "*) ;;
  *) echo "FAIL: the host did not report its winmm.dll"; fail=1 ;;
esac
rm -f "$marker"

# The panel, as it starts.
"$run" "$folder/$(basename "$panel")" --version
[ -e "$marker" ] && { echo "FAIL: the panel loaded the planted winmm.dll"; fail=1; }
[ "$fail" -eq 0 ] && echo ok
exit $fail

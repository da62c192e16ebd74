#!/bin/bash
# Runs every benchmark and prints one table (Markdown).
#
#   scripts/bench.sh [--short]
#
# Configures and builds the native preset if needed, runs the hot-path
# benchmarks, the slider period, each case through the emulated controller in a
# process of its own under umockdev-wrapper, and the slider period as a Windows
# program under Wine (built in the windows preset; skipped when Wine or the
# MinGW compiler is missing). --short: the short runs of CI, not figures to quote.
# Raw output of every run goes to build/bench-logs/.
set -u
cd "$(dirname "$0")/.."
root=$PWD
short=()
[ "${1:-}" = "--short" ] && short=(--short)

native=build/native
logs=build/bench-logs
mkdir -p "$logs"

if [ ! -f "$native/build.ninja" ]; then
  cmake --preset native >"$logs/configure-native.log" 2>&1 || { echo "native configure failed: $logs/configure-native.log" >&2; exit 1; }
fi
cmake --build --preset native -j"$(nproc)" --target lumenport_micro_bench lumenport_slider_period lumenport_usb_bench \
  >"$logs/build-native.log" 2>&1 || { echo "native build failed: $logs/build-native.log" >&2; exit 1; }

rows=$logs/rows.txt
: >"$rows"
failed=0
# run <log name> command...: keeps the rows of one process.
run() {
  local name=$1
  shift
  if ! "$@" >"$logs/$name.log" 2>&1; then
    echo "warning: $name failed, see $logs/$name.log" >&2
    failed=1
  fi
  grep '^ROW|' "$logs/$name.log" >>"$rows"
}

run micro "$native/bench/lumenport_micro_bench" "${short[@]}"
run slider-period-native "$native/bench/lumenport_slider_period" "${short[@]}"
for usb_case in leds input latency cpu; do
  run "usb-$usb_case" umockdev-wrapper "$native/bench/lumenport_usb_bench" --case "$usb_case" "${short[@]}"
done

if command -v wine >/dev/null && command -v i686-w64-mingw32-g++-posix >/dev/null; then
  windows=build/windows
  if [ ! -f "$windows/build.ninja" ]; then
    cmake --preset windows >"$logs/configure-windows.log" 2>&1 || echo "warning: windows configure failed" >&2
  fi
  if cmake --build --preset windows --target lumenport_slider_period >"$logs/build-windows.log" 2>&1; then
    # A prefix of its own: the block's mapping name is global to a Wine session,
    # and the tests share build/windows/wineprefix.
    export WINEPREFIX=$root/$windows/bench-wineprefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
    run slider-period-wine wine "$windows/bench/lumenport_slider_period.exe" "${short[@]}"
    wineserver -k >/dev/null 2>&1 || true
  else
    echo "warning: windows build failed, see $logs/build-windows.log" >&2
    failed=1
  fi
else
  echo "warning: wine or the MinGW compiler is missing: no Wine figures" >&2
fi

cpu=$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')
echo "Machine: $(nproc) CPUs, $cpu; $(uname -sr)"
echo "Command: scripts/bench.sh ${short[*]}"
echo
echo "| figure | measured | unit | reference | reference figure | ratio | allocations |"
echo "|---|---:|---|---|---:|---:|---:|"
awk -F'|' '{ printf "| %s | %s | %s | %s | %s | %s | %s |\n", $2, $3, $4, $5, $6, $7, $8 }' "$rows"
exit $failed

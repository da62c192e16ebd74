#!/bin/bash
# Runs every benchmark and prints one table (Markdown).
#
#   scripts/bench.sh [--short] [--update-docs]
#
# Configures and builds the native preset if needed, runs the hot-path
# benchmarks, the slider period, each case through the emulated controller in a
# process of its own under umockdev-wrapper, and the slider period as a Windows
# program under Wine (built in the windows preset; skipped when Wine or the
# MinGW compiler is missing). --short: the short runs of CI, not figures to quote.
# A full run also measures the slider period and the report-to-callback times
# natively beside busy threads of the benchmarks' own (twice the cores), with
# and without the raise of the library's threads' priority (the loaded rows).
# Raw output of every run goes to build/bench-logs/. Beside the Machine line the
# table's head gives the commit measured (with -dirty when the tree has changes)
# and the load average when the runs began.
#
# A full run also draws, from the same runs, the distribution of the slider
# period (native and Wine) and of the change-to-callback latency with its two
# halves, with gnuplot (bench/plot_timing.gp): build/bench-logs/slider-period.png
# and build/bench-logs/change-latency.png. --update-docs then copies them over
# docs/slider-period.png and docs/change-latency.png, the pictures
# docs/performance.md shows (tracked files: do it with the table's figures).
# --short draws nothing, so it does not take --update-docs.
set -u
cd "$(dirname "$0")/.."
usage() { echo "usage: scripts/bench.sh [--short] [--update-docs]" >&2; exit 2; }
help() {
  echo "usage: scripts/bench.sh [--short] [--update-docs]"
  echo "  (no option)    every benchmark, one Markdown table; raw output in build/bench-logs/"
  echo "  --short        the short runs the tests make: proves it works, figures not to quote"
  echo "  --update-docs  a full run, its pictures copied over docs/*.png"
  exit 0
}
short=()
update_docs=0
for argument in "$@"; do
  case "$argument" in
    --short) short=(--short) ;;
    --update-docs) update_docs=1 ;;
    -h|--help) help ;;
    *) usage ;;
  esac
done
if [ ${#short[@]} -ne 0 ] && [ "$update_docs" = 1 ]; then
  echo "scripts/bench.sh: --short draws no pictures, so there is nothing for --update-docs to copy" >&2
  exit 2
fi
# samples <name>: the option that keeps a run's raw times, in a full run only.
samples() {
  [ ${#short[@]} -eq 0 ] && printf '%s\n' --samples "$logs/$1.samples"
}

native=build/native
logs=build/bench-logs
# The tree measured, and how busy the machine was before the runs began.
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
[ "$commit" != unknown ] && [ -n "$(git status --porcelain 2>/dev/null)" ] && commit="$commit-dirty"
load=$(cut -d' ' -f1-3 /proc/loadavg)
mkdir -p "$logs"

if [ ! -f "$native/build.ninja" ]; then
  cmake --preset native >"$logs/configure-native.log" 2>&1 || { echo "native configure failed: $logs/configure-native.log" >&2; exit 1; }
fi
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} cmake --build --preset native --target lumenport_micro_bench lumenport_slider_period lumenport_usb_bench \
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
rm -f "$logs"/*.samples "$logs"/*.png
run slider-period-native "$native/bench/lumenport_slider_period" "${short[@]}" $(samples slider-period-native)
for usb_case in leds input latency cpu replug; do
  extra=()
  [ "$usb_case" = latency ] && extra=($(samples usb-latency))
  run "usb-$usb_case" umockdev-wrapper "$native/bench/lumenport_usb_bench" --case "$usb_case" "${short[@]}" "${extra[@]}"
done

if command -v wine >/dev/null && command -v i686-w64-mingw32-g++-posix >/dev/null; then
  windows=build/windows
  if [ ! -f "$windows/build.ninja" ]; then
    cmake --preset windows >"$logs/configure-windows.log" 2>&1 || echo "warning: windows configure failed" >&2
  fi
  if cmake --build --preset windows --target lumenport_slider_period >"$logs/build-windows.log" 2>&1; then
    # A prefix of its own beside the tests' one, of the same architecture: the
    # block's mapping name is global to a Wine session.
    LUMENPORT_WINE_PREFIX_NAME=bench-wineprefix
    . "$windows/wine-env.sh"
    if cmake/wine-prefix.sh 2>"$logs/wine-prefix.log"; then
      # A relative path: Wine's current directory is this one.
      run slider-period-wine wine "$windows/bench/lumenport_slider_period.exe" "${short[@]}" $(samples slider-period-wine)
    else
      echo "warning: Wine could not start, see $logs/wine-prefix.log" >&2
      failed=1
    fi
    wineserver -k >/dev/null 2>&1 || true
  else
    echo "warning: windows build failed, see $logs/build-windows.log" >&2
    failed=1
  fi
else
  echo "warning: wine or the MinGW compiler is missing: no Wine figures" >&2
fi

if [ ${#short[@]} -eq 0 ]; then
  periods_native=$logs/slider-period-native.samples periods_wine=$logs/slider-period-wine.samples
  latencies=$logs/usb-latency.samples
  if ! command -v gnuplot >/dev/null; then
    echo "warning: gnuplot is missing (scripts/install-deps.sh): no pictures" >&2
    failed=1
  elif [ -s "$periods_native" ] && [ -s "$periods_wine" ] && [ -s "$latencies" ]; then
    if gnuplot -c bench/plot_timing.gp "$periods_native" "$periods_wine" "$latencies" "$logs" >"$logs/plot.log" 2>&1; then
      echo "pictures: $logs/slider-period.png $logs/change-latency.png" >&2
      if [ "$update_docs" = 1 ]; then
        cp -- "$logs/slider-period.png" "$logs/change-latency.png" docs/ &&
          echo "copied into docs/ (--update-docs)" >&2 || failed=1
      fi
    else
      echo "warning: drawing failed, see $logs/plot.log" >&2
      failed=1
    fi
  else
    echo "warning: a run kept no samples: no pictures" >&2
    failed=1
  fi
fi

cpu=$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')
echo "Machine: $(nproc) CPUs, $cpu; $(uname -sr)"
echo "Commit: $commit; load average before the runs (1, 5, 15 min): $load"
echo "Command: scripts/bench.sh $*"
echo
echo "| figure | measured | unit | reference | reference figure | ratio | allocations |"
echo "|---|---:|---|---|---:|---:|---:|"
awk -F'|' '{ printf "| %s | %s | %s | %s | %s | %s | %s |\n", $2, $3, $4, $5, $6, $7, $8 }' "$rows"
exit $failed

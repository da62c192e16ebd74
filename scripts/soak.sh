#!/usr/bin/env bash
# Soak run: the emulated controller at 1000 reports a second and the host calling
# every entry point for a long time (default 600 s), while resident memory, open
# descriptors and threads are sampled; fails when any of them grows past a small
# slack after the warm-up, and prints the figures. Not part of the ordinary test
# run (CI runs a 30-second version from test-all.sh).
#
#   scripts/soak.sh [seconds]
# LUMENPORT_SOAK_PRESET picks the build (default native; a sanitizer build's own
# allocator grows resident memory by design, so its figures say little).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
preset=${LUMENPORT_SOAK_PRESET:-native}

# The preset says where its tree is; configuring names it.
binary_dir=$(cmake --preset "$preset" | sed -n 's/^-- Build files have been written to: //p')
[ -n "$binary_dir" ] || { echo "soak: configuring the preset $preset failed" >&2; exit 2; }
cmake --build --preset "$preset" --target usb_stress_test >/dev/null
log=$binary_dir/soak.log
if LUMENPORT_SOAK_SECONDS=$seconds umockdev-wrapper "$binary_dir/tests/usb/usb_stress_test" \
     --gtest_also_run_disabled_tests --gtest_filter=Stress.DISABLED_SoakEntryPointsStayFlat >"$log" 2>&1; then
  grep '^soak:' "$log"
  echo "soak: ${seconds}s passed (log: $log)"
else
  cat "$log"
  echo "soak: FAILED (log: $log)"
  exit 1
fi

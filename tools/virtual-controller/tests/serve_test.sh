#!/bin/sh
# virtual-controller --serve around a host that ends while its reads are in
# flight (lumenport-panel --host, as the demo runs it), a few times: every run
# ends with the LED frames whole and the last one dark (exit 0), and says nothing
# on standard error about the client going away, which is how every run ends.
# The last run serves one report given with --report, which the host shows.
#
#   serve_test.sh UMOCKDEV_WRAPPER VIRTUAL_CONTROLLER PANEL
set -u
wrapper=$1 controller=$2 panel=$3
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
for run in 1 2 3; do
  report=
  # Test and service held, sensor 1, cells 1 and 30.
  [ "$run" = 3 ] && report="--report 0000001c04000000025aa5"
  # shellcheck disable=SC2086  # the option and its value are two words
  "$wrapper" "$controller" --serve --step-ms 20 $report -- "$panel" --host --plain --seconds 1 >"$out" 2>"$err"
  status=$?
  if [ "$status" -ne 0 ]; then
    cat "$err"
    echo "FAIL: run $run: exit status $status"
    exit 1
  fi
  if grep -q 'VirtualController:' "$err"; then
    cat "$err"
    echo "FAIL: run $run: the emulator wrote the lines above"
    exit 1
  fi
  if [ -n "$report" ] && ! grep -qF 'cells .#............................#.' "$out"; then
    cat "$out"
    echo "FAIL: run $run: the host never showed cells 1 and 30 of the report $report"
    exit 1
  fi
  echo "ok: run $run"
done

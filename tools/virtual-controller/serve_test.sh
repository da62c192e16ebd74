#!/bin/sh
# virtual-controller --serve around a host that ends while its reads are in
# flight (lumenport-panel --host, as the demo runs it), a few times: every run
# ends with the LED frames whole and the last one dark (exit 0), and says nothing
# on standard error about the client going away, which is how every run ends.
#
#   serve_test.sh UMOCKDEV_WRAPPER VIRTUAL_CONTROLLER PANEL
set -u
wrapper=$1 controller=$2 panel=$3
err=$(mktemp)
trap 'rm -f "$err"' EXIT
for run in 1 2 3; do
  "$wrapper" "$controller" --serve --step-ms 20 -- "$panel" --host --plain --seconds 1 >/dev/null 2>"$err"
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
  echo "ok: run $run"
done

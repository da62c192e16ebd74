#!/bin/sh
# virtual-controller --serve --fault around lumenport-panel --host --plain:
# the panel's input lines must show the sweep whole and repeating, every
# button, sensor and cell without a fault pressed and released, and each
# fault as it is: a dead cell and a dead sensor never on, a stuck cell on from
# the start and never released, a noisy cell chattering in its own step only
# (sweep_check.sh). The cells and sensors are the panel's numbers.
#
#   serve_faults_test.sh UMOCKDEV_WRAPPER VIRTUAL_CONTROLLER PANEL
set -u
wrapper=$1 controller=$2 panel=$3
here=$(dirname "$0")
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
faults="dead-cell=3 stuck-cell=7 noisy-cell=12 dead-sensor=2"
set --
for fault in $faults; do set -- "$@" --fault "$fault"; done
# Steps of 40 ms, a sweep of 1.6 s: two sweeps and more in 5 s.
"$wrapper" "$controller" --serve --step-ms 40 "$@" -- "$panel" --host --plain --seconds 5 >"$out" 2>"$err"
status=$?
if [ "$status" -ne 0 ]; then
  cat "$err" "$out"
  echo "FAIL: exit status $status"
  exit 1
fi
# shellcheck disable=SC2086  # one argument a fault
"$here/sweep_check.sh" 2 40 $faults <"$out" || { echo "--- the panel's output ---"; cat "$out"; exit 1; }

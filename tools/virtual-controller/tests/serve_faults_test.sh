#!/bin/sh
# virtual-controller --serve around lumenport-panel --host --plain: the
# panel's input lines must show the sweep whole and repeating, every button,
# sensor and cell pressed and released; then, with a fault of each kind, each
# fault as it is: a dead cell and a dead sensor never on, a stuck cell on from
# the start and never released, a noisy cell chattering in its own step only
# (sweep_check.sh, by the panel's numbers). Each run lasts until the panel has
# shown all that (at most 90 s: a loaded machine makes the panel poll less
# often, and it takes more sweeps to catch every step), then the panel is
# stopped with SIGTERM, as a host is, and must end with status 0.
#
#   serve_faults_test.sh UMOCKDEV_WRAPPER VIRTUAL_CONTROLLER PANEL
set -u
wrapper=$1 controller=$2 panel=$3
check=$(dirname "$0")/sweep_check.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out=$work/out verdict=$work/verdict pidfile=$work/panel.pid

# serve STEP_MS SWEEPS [KIND=N]...
serve() {
  step=$1 sweeps=$2
  shift 2
  faults="$*"
  for fault in $faults; do set -- "$@" --fault "$fault"; done
  [ -n "$faults" ] && shift "$(echo "$faults" | wc -w)"
  rm -f "$pidfile"
  # shellcheck disable=SC2016  # expanded by the child shell
  "$wrapper" "$controller" --serve --step-ms "$step" "$@" -- \
    sh -c 'echo $$ >"$0"; exec "$1" --host --plain --seconds 300' "$pidfile" "$panel" >"$out" 2>"$work/err" &
  served=$!
  polls=0
  # shellcheck disable=SC2086  # one argument a fault
  until "$check" "$sweeps" "$step" $faults <"$out" >"$verdict" 2>&1; do
    kill -0 "$served" 2>/dev/null || break
    polls=$((polls + 1))
    [ "$polls" -lt 900 ] || break
    sleep 0.1
  done
  [ -s "$pidfile" ] && kill -TERM "$(cat "$pidfile")" 2>/dev/null
  wait "$served"
  status=$?
  # shellcheck disable=SC2086
  if ! "$check" "$sweeps" "$step" $faults <"$out"; then
    echo "--- the panel's output ---"; cat "$out" "$work/err"
    echo "FAIL: steps of $step ms, faults: ${faults:-none}"
    exit 1
  fi
  if [ "$status" -ne 0 ]; then
    cat "$work/err"
    echo "FAIL: steps of $step ms, faults: ${faults:-none}: exit status $status"
    exit 1
  fi
}

# Steps of 40 ms: a sweep of 1.6 s, seen twice.
serve 40 2
# Steps of 200 ms, so that the chatter stands out of the sweep: one sweep.
serve 200 1 dead-cell=3 stuck-cell=7 noisy-cell=12 dead-sensor=2

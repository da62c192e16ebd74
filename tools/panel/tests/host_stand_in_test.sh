#!/bin/sh
# lumenport-panel --host --plain under Wine with the stand-in DLL, which plays
# the emulated controller's sweep into the shared block without USB
# (stand_in_dll.cpp): its input lines must show the sweep whole and repeating,
# then, with a fault of each kind, each fault as it is (sweep_check.sh, by the
# panel's numbers); every run ends with the slider stopped and the stand-in's
# count of the LED updates, the last of which turned every LED off. A fault
# the stand-in cannot take fails the start with a line that names it.
#
#   host_stand_in_test.sh WINE_RUN PANEL STAND_IN SWEEP_CHECK
# The Wine environment (WINEPREFIX...) comes from ctest, with its wineserver running.
set -u
run=$1 panel=$2 stand_in=$3 check=$4
out=$(mktemp)
trap 'rm -f "$out"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# host_run STEP_MS SECONDS FAULTS: the panel's output in $out, its exit status returned.
host_run() {
  LUMENPORT_STAND_IN_STEP_MS=$1 LUMENPORT_STAND_IN_FAULTS=$3 "$run" "$panel" --host --plain --seconds "$2" "$stand_in" \
    </dev/null 2>&1 | tr -d '\r' >"$out"
  return 0
}

# ended_whole: the start, the stop and the LED count are there.
ended_whole() {
  grep -qF "lumenport-stand-in -> playing the sweep" "$out" || fail "$1: the stand-in did not say what it plays"
  grep -qE '^chuni_io_jvs_init: ok' "$out" || fail "$1: chuni_io_jvs_init did not succeed"
  grep -qE '^stopped: slider stopped after [1-9][0-9]* calls; all LEDs off$' "$out" || fail "$1: the slider did not stop cleanly"
  grep -qE 'lumenport-stand-in -> LED updates: slider [1-9][0-9]*, board 0 [1-9][0-9]*, board 1 [1-9][0-9]*; the last of each turned every LED off$' "$out" ||
    fail "$1: no count of LED updates ending dark"
}

# Steps of 20 ms, a sweep of 0.8 s: three sweeps and more in 3 s.
host_run 20 3 ""
if ! "$check" 2 20 <"$out"; then fail "the sweep"; cat "$out"; fi
ended_whole "the sweep"

# Steps of 60 ms, a sweep of 2.4 s: two sweeps and more in 6 s.
faults="dead-cell=3 stuck-cell=7 noisy-cell=12 dead-sensor=2"
host_run 60 6 "$(echo "$faults" | tr ' ' ',')"
grep -qF "faults: dead-cell=3, stuck-cell=7, noisy-cell=12, dead-sensor=2" "$out" || fail "the faults are not named"
# shellcheck disable=SC2086  # one argument a fault
if ! "$check" 2 60 $faults <"$out"; then fail "the faults"; cat "$out"; fi
ended_whole "the faults"

# A fault it cannot take: the start fails, naming it.
LUMENPORT_STAND_IN_FAULTS="dead-cell=3,dead-cell=40" "$run" "$panel" --host --plain --seconds 1 "$stand_in" </dev/null \
  >"$out" 2>&1
status=$?
tr -d '\r' <"$out" | grep -qF "ERROR lumenport-stand-in -> LUMENPORT_STAND_IN_FAULTS takes KIND=N" || fail "a bad fault is not named"
grep -qF "its fault 2: cell 40 is past cell 31" "$out" || fail "a bad fault does not say what is wrong"
[ "$status" -eq 1 ] || fail "a bad fault: exit status $status, not 1"

[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "ok: the stand-in's sweep and faults through --host"

#!/bin/sh
# virtual-controller's command line: each bad one ends with exit code 2 and a
# line on standard error that names the fault (and, for a value, what the
# option takes), before anything is emulated; --help says what each option
# takes and exits 0. It runs under umockdev's preload, as run.sh runs it, so
# that a value taken wrongly would reach the emulator rather than stop at the
# preload check.
#
#   options_test.sh UMOCKDEV_WRAPPER VIRTUAL_CONTROLLER
set -u
wrapper=$1 binary=$2
controller() { "$wrapper" "$binary" "$@"; }
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

step="--step-ms takes a whole number of milliseconds from 0 to 60000"
report="--report takes 22 hex digits, the 11 bytes of one report"
fault="--fault takes KIND=N: dead-cell, stuck-cell or noisy-cell with N a cell from 0 to 31, or dead-sensor with N a sensor from 0 to 5"

# Each case: the arguments (separated by '|'), then the text standard error must hold.
while IFS='	' read -r arguments expected; do
  [ -n "$arguments" ] || continue
  old_ifs=$IFS
  IFS='|'
  # shellcheck disable=SC2086  # split at '|' on purpose
  set -- $arguments
  IFS=$old_ifs
  controller "$@" >"$out" 2>"$err"
  status=$?
  shown=$(echo "$arguments" | tr '|' ' ')
  if [ "$status" -ne 2 ]; then
    fail "'$shown': exit status $status, not 2; standard error: $(cat "$err")"
  elif ! grep -qF -- "virtual-controller: $expected" "$err"; then
    fail "'$shown': standard error does not say: virtual-controller: $expected; it says: $(cat "$err")"
  elif [ -s "$out" ]; then
    fail "'$shown': wrote to standard output: $(cat "$out")"
  else
    echo "ok: '$shown': $(head -n 1 "$err")"
  fi
done <<CASES
--serve|--report|zz00001c04000000025aa5|--|true	$report, not 'zz00001c04000000025aa5': it has 'z' at position 1, not a hex digit
--serve|--report|0000001c04000000025aag|--|true	$report, not '0000001c04000000025aag': it has 'g' at position 22, not a hex digit
--serve|--report|0000001c040000000|--|true	$report, not '0000001c040000000': it has 17 characters
--serve|--report|0000001c04000000025aa500|--|true	$report, not '0000001c04000000025aa500': it has 24 characters
--serve|--report||--|true	$report, not '': it has 0 characters
--serve|--report| 000001c04000000025aa5|--|true	$report, not ' 000001c04000000025aa5': it has ' ' at position 1, not a hex digit
--serve|--report|001g001c04000000025aa5|--|true	$report, not '001g001c04000000025aa5': it has 'g' at position 4, not a hex digit
--serve|--report|00-1001c04000000025aa5|--|true	$report, not '00-1001c04000000025aa5': it has '-' at position 3, not a hex digit
--serve|--report|00 1001c04000000025aa5|--|true	$report, not '00 1001c04000000025aa5': it has ' ' at position 3, not a hex digit
--serve|--report|0x00001c04000000025aa5|--|true	$report, not '0x00001c04000000025aa5': it has 'x' at position 2, not a hex digit
--serve|--report	--report needs a value: 22 hex digits
--report|0000001c04000000025aa5	--report is for --serve only
--serve|--fault|dead-cell=32|--|true	$fault, not 'dead-cell=32': cell 32 is past cell 31
--serve|--fault|noisy-cell=100|--|true	$fault, not 'noisy-cell=100': cell 100 is past cell 31
--serve|--fault|dead-sensor=6|--|true	$fault, not 'dead-sensor=6': sensor 6 is past sensor 5
--serve|--fault|dead-cell=-1|--|true	$fault, not 'dead-cell=-1': N is not a whole number in decimal digits
--serve|--fault|stuck-cell=|--|true	$fault, not 'stuck-cell=': N is empty
--serve|--fault|dead-cell|--|true	$fault, not 'dead-cell': it has no '=' between KIND and N
--serve|--fault|dead-button=1|--|true	$fault, not 'dead-button=1': KIND is not one of dead-cell, stuck-cell, noisy-cell, dead-sensor
--serve|--fault|dead-cell=3|--fault|stuck-cell=3|--|true	$fault, not 'stuck-cell=3': cell 3 is a dead-cell already
--serve|--fault	--fault needs a value: KIND=N
--fault|dead-cell=3	--fault is for --serve only
--step-ms|1g	$step, not '1g': it has 'g' at position 2, not a digit
--step-ms|-1	$step, not '-1': it has '-' at position 1, not a digit
--step-ms| 1	$step, not ' 1': it has ' ' at position 1, not a digit
--step-ms|+5	$step, not '+5': it has '+' at position 1, not a digit
--step-ms|1.5	$step, not '1.5': it has '.' at position 2, not a digit
--step-ms|60001	$step, not '60001': it is more than 60000
--step-ms|99999999999999999999999	$step, not '99999999999999999999999': it is more than 60000
--step-ms||--quiet	$step, not '': it is empty
--step-ms	--step-ms needs a value: a whole number of milliseconds
--loud	unknown option '--loud'
--serve	--serve needs the command to run after --
--serve|--	-- needs the command to run after it
--|true	a command after -- runs only with --serve
CASES

# A byte outside printable ASCII is shown as its value, never written to the terminal.
controller --step-ms "$(printf '1\0332')" >"$out" 2>"$err"
status=$?
if [ "$status" -ne 2 ] || ! grep -qF "not '1\\x1b2': it has byte 0x1b at position 2, not a digit" "$err" ||
   [ "$(tr -d '\033' <"$err" | wc -c)" -ne "$(wc -c <"$err")" ]; then
  fail "an escape in --step-ms: exit status $status; standard error: $(cat "$err")"
else
  echo "ok: an escape in --step-ms: $(head -n 1 "$err")"
fi

# Every error line is followed by the usage, which points at --help.
controller --loud >"$out" 2>"$err"
grep -q -- '--help says what each option takes' "$err" || fail "an error does not point at --help: $(cat "$err")"

# --help: exit 0, on standard output, every option with what it takes.
controller --help >"$out" 2>"$err"
status=$?
[ "$status" -eq 0 ] || fail "--help: exit status $status"
[ -s "$err" ] && fail "--help wrote to standard error: $(cat "$err")"
for line in "--step-ms N    how long each step is held" "a whole number of milliseconds from 0 to 60000" \
            "--report HEX   with --serve" "sweep: 22 hex digits, the 11 bytes of one report" \
            "--fault KIND=N" "with N a cell from 0" "cell 0 the leftmost" \
            "--quiet" "--serve        play the controller for COMMAND" "--help         this text" \
            "A bad option is named on standard error, with exit code 2."; do
  grep -qF -- "$line" "$out" || fail "--help does not say: $line"
done
[ "$failures" -eq 0 ] && echo "ok: --help says what each option takes"

[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }

#!/usr/bin/env bash
# Runs a command and compares the library's log lines on its standard output,
# and the warning lines on its standard error, with what is expected.
#
#   expect_log_lines.sh [--one-may-repeat] 'EXPECTED STDOUT LINES' 'EXPECTED STDERR LINES' -- COMMAND...
#
# Each expectation is a text of whole lines ('' for none). Library lines are
# those of the form "LEVEL lumenport... -> ..."; warnings start with "warning:".
# With --one-may-repeat, the library's lines may also hold one of the expected
# lines twice in a row: a Windows process that ends while the library's writer
# thread is inside a write stops the thread without telling whether the write
# went through, and the library then writes that line again rather than risk
# losing it.
set -uo pipefail
one_may_repeat=0
if [ "${1:-}" = --one-may-repeat ]; then
  one_may_repeat=1
  shift
fi
expected_out=$1
expected_err=$2
shift 3

out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
"$@" >"$out" 2>"$err"
status=$?

got_out=$(grep -E '^(ERROR|WARN|INFO|DEBUG|TRACE) lumenport[^ ]* -> ' "$out" || true)
got_err=$(grep -E '^warning: ' "$err" || true)
printf 'log lines:\n%s\nwarnings:\n%s\n' "$got_out" "$got_err"

# The library's lines without the one repeated line, if that makes them the
# expected ones.
without_one_repeat() {
  local count
  count=$(printf '%s\n' "$got_out" | wc -l)
  for ((i = 2; i <= count; i++)); do
    local candidate
    candidate=$(printf '%s\n' "$got_out" | awk -v n="$i" 'NR == n && $0 == previous { previous = $0; next } { previous = $0; print }')
    if [ "$candidate" = "$expected_out" ]; then
      printf '%s' "$candidate"
      return 0
    fi
  done
  return 1
}

fail=0
if [ "$status" -ne 0 ]; then echo "command exited with $status"; fail=1; fi
if [ "$got_out" != "$expected_out" ] && [ "$one_may_repeat" -eq 1 ] && without_one_repeat >/dev/null; then
  echo "(one line came out twice: the process ended while it was being written)"
elif [ "$got_out" != "$expected_out" ]; then
  printf 'expected log lines:\n%s\n' "$expected_out"; fail=1
fi
if [ "$got_err" != "$expected_err" ]; then printf 'expected warnings:\n%s\n' "$expected_err"; fail=1; fi
exit $fail

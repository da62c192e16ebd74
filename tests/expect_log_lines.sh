#!/usr/bin/env bash
# Runs a command and compares the library's log lines on its standard output,
# and the warning lines on its standard error, with what is expected.
#
#   expect_log_lines.sh 'EXPECTED STDOUT LINES' 'EXPECTED STDERR LINES' -- COMMAND...
#
# Each expectation is a text of whole lines ('' for none). Library lines are
# those of the form "LEVEL lumenport... -> ..."; warnings start with "warning:".
set -uo pipefail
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

fail=0
if [ "$status" -ne 0 ]; then echo "command exited with $status"; fail=1; fi
if [ "$got_out" != "$expected_out" ]; then printf 'expected log lines:\n%s\n' "$expected_out"; fail=1; fi
if [ "$got_err" != "$expected_err" ]; then printf 'expected warnings:\n%s\n' "$expected_err"; fail=1; fi
exit $fail

#!/bin/sh
# check_rows.sh <rows> -- command...
# Runs a benchmark and fails unless it succeeds, prints at least <rows> result
# rows, every row with a reference has a numeric ratio, and every allocation
# count printed is 0. Times are not judged.
set -u
rows=$1
shift 2
output=$("$@")
status=$?
printf '%s\n' "$output"
[ "$status" -eq 0 ] || { echo "check_rows: the benchmark exited with $status" >&2; exit 1; }
printf '%s\n' "$output" | awk -F'|' -v want="$rows" '
  $1 == "ROW" {
    n++
    if ($5 != "-" && $7 !~ /^[0-9]+(\.[0-9]+)?$/) { print "check_rows: no ratio for " $2 > "/dev/stderr"; bad = 1 }
    if ($8 != "-" && $8 + 0 != 0) { print "check_rows: " $8 " allocations in " $2 > "/dev/stderr"; bad = 1 }
  }
  END {
    if (n < want) { print "check_rows: " n " rows, expected " want > "/dev/stderr"; bad = 1 }
    exit bad
  }'

#!/usr/bin/env bash
# The log-line checker against a stand-in command: a line repeated once passes
# only with --one-may-repeat, and nothing else (a line lost, repeated twice, or
# a different line) ever does.
set -u
check=$(dirname "$0")/expect_log_lines.sh
a='ERROR lumenport -> a' b='ERROR lumenport -> b' c='ERROR lumenport -> c'
expected="$a
$b
$c"
failures=0
# case NAME WANTED-STATUS [--one-may-repeat] -- LINES...
case_() {
  local name=$1 wanted=$2
  shift 2
  local options=()
  [ "$1" = --one-may-repeat ] && { options=(--one-may-repeat); shift; }
  shift  # --
  bash "$check" "${options[@]}" "$expected" "" -- printf '%s\n' "$@" >/dev/null 2>&1
  local status=$?
  if [ "$status" -ne "$wanted" ]; then
    echo "FAIL: $name: exit $status, wanted $wanted"
    failures=$((failures + 1))
  fi
}
case_ "exact lines" 0 -- "$a" "$b" "$c"
case_ "exact lines, repeat allowed" 0 --one-may-repeat -- "$a" "$b" "$c"
case_ "one line twice, repeat allowed" 0 --one-may-repeat -- "$a" "$b" "$b" "$c"
case_ "last line twice, repeat allowed" 0 --one-may-repeat -- "$a" "$b" "$c" "$c"
case_ "one line twice" 1 -- "$a" "$b" "$b" "$c"
case_ "one line three times" 1 --one-may-repeat -- "$a" "$b" "$b" "$b" "$c"
case_ "two lines twice" 1 --one-may-repeat -- "$a" "$a" "$b" "$b" "$c"
case_ "a line lost" 1 --one-may-repeat -- "$a" "$c"
case_ "a line repeated later" 1 --one-may-repeat -- "$a" "$b" "$c" "$a"
[ "$failures" -eq 0 ] && echo "ok"
exit "$failures"

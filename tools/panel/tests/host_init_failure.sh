#!/bin/sh
# `lumenport-panel --host` on a machine without the controller: the library's own
# line on standard output, the panel's on standard error, exit code 1.
#
# usage: host_init_failure.sh COMMAND...   (the panel with --host and its options)
set -u
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
"$@" >"$out" 2>"$err"
status=$?
printf 'exit %s\n--- stdout ---\n' "$status"; cat "$out"; printf -- '--- stderr ---\n'; cat "$err"
fail=0
[ "$status" -eq 1 ] || { echo "FAIL: exit code $status, not 1"; fail=1; }
tr -d '\r' <"$out" | grep -qxF 'ERROR lumenport -> Could not initialize controller: "Device not found."' ||
  { echo "FAIL: no line of the library's"; fail=1; }
tr -d '\r' <"$err" |
  grep -qxF "lumenport-panel: chuni_io_jvs_init failed (0x80004005): the library's line above says why" ||
  { echo "FAIL: the panel does not say that chuni_io_jvs_init failed"; fail=1; }
exit $fail

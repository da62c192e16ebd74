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
# Which lumenport was loaded: its product version and bitness beside its path.
tr -d '\r' <"$out" |
  grep -qxE 'loaded .*lumenport(_x64)?\.dll \(lumenport [0-9]+\.[0-9]+\.[0-9]+ \(commit [0-9a-f]+\), (32|64)-bit\), API version 0x0102' ||
  { echo "FAIL: no line naming the loaded DLL's version and bitness"; fail=1; }
tr -d '\r' <"$out" | grep -qxF 'ERROR lumenport -> Could not initialize controller: "Device not found."' ||
  { echo "FAIL: no line of the library's"; fail=1; }
tr -d '\r' <"$err" |
  grep -qxF "lumenport-panel: chuni_io_jvs_init failed (0x80004005): the library's line above says why" ||
  { echo "FAIL: the panel does not say that chuni_io_jvs_init failed"; fail=1; }
tr -d '\r' <"$err" | grep -q '^Run lumenport-panel --check next' ||
  { echo "FAIL: the panel does not point at --check"; fail=1; }
exit $fail

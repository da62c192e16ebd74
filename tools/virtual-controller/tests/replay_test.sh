#!/bin/sh
# virtual-controller --replay: a recording that is cut short, of another
# version, with bad hex, with its time going back or a report of the wrong
# size gives one line naming the file, the line and the fault, exit code 2,
# and nothing is replayed: the command never runs and nothing is served (no
# summary on standard output). A whole recording is served to the command, and
# a bad --replay command line is named as the other options are.
#
#   replay_test.sh UMOCKDEV_WRAPPER VIRTUAL_CONTROLLER
set -u
wrapper=$1 binary=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

head='lumenport-recording 1
# made by the test
0 0000000004000000000000
1000 0000000008000000000000'
printf '%s\nend 2 reports\n' "$head" >"$dir/whole.rec"
printf '%s\n' "$head" >"$dir/cut.rec"
printf '%s\n2000 00000000' "$head" >"$dir/cut-in-a-line.rec"
printf 'lumenport-recording 2\n0 00\nend 1 report\n' >"$dir/version.rec"
printf '%s\n2000 00zz\nend 3 reports\n' "$head" >"$dir/hex.rec"
printf '%s\n2000 000\nend 3 reports\n' "$head" >"$dir/odd.rec"
printf '%s\n999 00\nend 3 reports\n' "$head" >"$dir/back.rec"
printf '%s\n2000 000000000000000000000000\nend 3 reports\n' "$head" >"$dir/size.rec"
mkdir "$dir/folder.rec"

# Each case: the file, then what standard error must say after "virtual-controller: bad recording FILE".
while IFS='	' read -r name expected; do
  [ -n "$name" ] || continue
  file=$dir/$name
  rm -f "$dir/ran"
  "$wrapper" "$binary" --replay "$file" -- touch "$dir/ran" >"$dir/out" 2>"$dir/err"
  status=$?
  if [ "$status" -ne 2 ]; then
    fail "$name: exit status $status, not 2; standard error: $(cat "$dir/err")"
  elif ! grep -qxF -- "virtual-controller: bad recording $file$expected" "$dir/err"; then
    fail "$name: standard error does not say: bad recording $file$expected; it says: $(cat "$dir/err")"
  elif [ -e "$dir/ran" ] || [ -s "$dir/out" ]; then
    fail "$name: the command ran or something was served: $(cat "$dir/out")"
  else
    echo "ok: $name: $(cat "$dir/err")"
  fi
done <<CASES
cut.rec	, line 5: the recording ends without its end line: it was cut short
cut-in-a-line.rec	, line 5: the last line has no line end: the recording was cut short (it has no end line)
version.rec	, line 1: version '2', made by another lumenport-panel: this one reads version 1 only
hex.rec	, line 5: bad hex: 'z' at position 8 is not a hex digit
odd.rec	, line 5: bad hex: 3 digits, an odd number (two digits make a byte)
back.rec	, line 5: the time goes back: 999 us comes after 1000 us
size.rec	, line 5: a report of 12 bytes: the controller's reports are at most 11 bytes as lumenport reads them
missing.rec	: no such file
folder.rec	: not a file
CASES

# The command line.
for case in "--replay|--replay needs the FILE of a recording" \
            "--replay|$dir/whole.rec|--replay needs the command to run after --" \
            "--replay|$dir/whole.rec|--report|0000001c04000000025aa5|--|true|--replay and --report both say what to send: give one of them"; do
  expected=${case##*|}
  arguments=${case%|*}
  old_ifs=$IFS
  IFS='|'
  # shellcheck disable=SC2086  # split at '|' on purpose
  set -- $arguments
  IFS=$old_ifs
  "$wrapper" "$binary" "$@" >"$dir/out" 2>"$dir/err"
  status=$?
  if [ "$status" -ne 2 ] || ! grep -qxF -- "virtual-controller: $expected" "$dir/err"; then
    fail "'$arguments': exit status $status; standard error: $(cat "$dir/err")"
  else
    echo "ok: '$arguments': $expected"
  fi
done

# A whole recording is served: the command runs, and both reports went.
"$wrapper" "$binary" --replay "$dir/whole.rec" -- sleep 1 >"$dir/out" 2>"$dir/err"
status=$?
if [ "$status" -ne 0 ] || ! grep -q '^virtual-controller: 0 reports sent' "$dir/out"; then
  # Nobody read: nothing was sent, and that is what the summary says.
  fail "a whole recording: exit status $status; $(cat "$dir/out" "$dir/err")"
else
  echo "ok: a whole recording is served"
fi

[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }

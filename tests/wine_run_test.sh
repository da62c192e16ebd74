#!/bin/sh
# The Wine runner against a stand-in for wine: a run that wine ends by a signal
# is repeated, up to three times, and only the last run's output shows; any exit code of the
# program itself is passed on with no repeat.
#
#   wine_run_test.sh WINE_RUN
set -u
runner=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The stand-in counts its runs in $dir/runs and behaves as $dir/plan says for
# each: "crash" (prints, then dies of SIGSEGV) or an exit code.
cat >"$dir/wine" <<'STANDIN'
#!/bin/sh
n=$(( $(cat "$STANDIN_DIR/runs" 2>/dev/null || echo 0) + 1 ))
echo "$n" >"$STANDIN_DIR/runs"
what=$(sed -n "${n}p" "$STANDIN_DIR/plan")
echo "run $n of $*"
echo "err $n" >&2
if [ "$what" = crash ]; then kill -SEGV $$; fi
exit "$what"
STANDIN
chmod +x "$dir/wine"
export STANDIN_DIR=$dir PATH="$dir:$PATH"

# check PLAN EXPECTED_STATUS EXPECTED_RUNS EXPECTED_STDOUT
check() {
  printf '%s\n' $1 >"$dir/plan"
  rm -f "$dir/runs"
  out=$("$runner" prog.exe a b 2>"$dir/stderr")
  status=$?
  runs=$(cat "$dir/runs")
  [ "$status" = "$2" ] || fail "plan '$1': status $status, expected $2"
  [ "$runs" = "$3" ] || fail "plan '$1': $runs runs, expected $3"
  [ "$out" = "$4" ] || fail "plan '$1': output '$out', expected '$4'"
  echo "ok: plan '$1' gives status $status after $runs runs"
}

check "0" 0 1 "run 1 of prog.exe a b"
check "5" 5 1 "run 1 of prog.exe a b"
check "1" 1 1 "run 1 of prog.exe a b"
check "crash 0" 0 2 "run 2 of prog.exe a b"
check "crash 3" 3 2 "run 2 of prog.exe a b"
check "crash crash crash 0" 0 4 "run 4 of prog.exe a b"
check "crash crash crash crash 0" 139 4 "run 4 of prog.exe a b"

# The repeat says so on standard error, and the crashed run's errors are gone.
check "crash 0" 0 2 "run 2 of prog.exe a b"
grep -q "wine died of signal 11" "$dir/stderr" || fail "no line about the repeat"
grep -q "err 1" "$dir/stderr" && fail "the crashed run's standard error shows"
grep -q "err 2" "$dir/stderr" || fail "the counted run's standard error is missing"

# Standard input reaches the program.
cat >"$dir/wine" <<'STANDIN'
#!/bin/sh
cat
STANDIN
out=$(echo "from stdin" | "$runner" prog.exe)
[ "$out" = "from stdin" ] || fail "standard input did not reach the program: '$out'"
echo "ok: standard input reaches the program"

# With standard input closed the program still runs.
out=$("$runner" prog.exe <&-) || fail "the runner failed with standard input closed"
[ -z "$out" ] || fail "a closed standard input gave '$out'"
echo "ok: a closed standard input is no failure"

#!/bin/sh
# Runs a Windows program under Wine, as the tests do:  wine-run.sh PROGRAM ARGS...
#
# Now and then Wine 8 itself dies of a signal (SIGSEGV) as a test program ends,
# after the program has printed its results. That is Wine crashing, not the
# program: a fault in Windows code ends the process with an exception code
# (e.g. 5 after an access violation) and a crash dump, never a signal. Its core
# dumps show when: a thread of the program was still starting as the process
# ended, and took the ending's signal inside Wine's own thread start, before
# Wine had set it up to handle one. Programs that log a line and end at once
# meet it, as the line starts the library's log writer; on a loaded machine
# about one run of such a program in fifty, and two in a row now and then. So
# a run that Wine ends by a signal is repeated, up to three times, and only
# that. Each attempt's output is held back until the attempt ends, so that only
# the run that counts reaches whoever reads it (the log-line and benchmark
# checks parse it).
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
# A test killed for its time limit still shows what it printed.
trap 'cat "$out"; cat "$err" >&2; exit 143' TERM INT

# In the background (with this script's own input, or none when it has none) so
# that the trap above can run while Wine does.
{ command exec 3<&0; } 2>/dev/null || exec 3</dev/null
attempt() {
  wine "$@" <&3 >"$out" 2>"$err" &
  wait $!
}

attempt "$@"
status=$?
runs=1
while [ "$status" -gt 128 ] && [ "$status" -lt 160 ] && [ "$runs" -lt 4 ]; do
  echo "wine-run: wine died of signal $((status - 128)) running $1; running it again" >&2
  attempt "$@"
  status=$?
  runs=$((runs + 1))
done
cat "$out"
cat "$err" >&2
exit "$status"

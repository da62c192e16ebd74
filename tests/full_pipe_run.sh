#!/bin/sh
# Runs a command whose standard output or standard error is a Unix pipe that is
# full and that nobody reads, as a launcher that captures a program's output and
# stops reading it leaves it:  full_pipe_run.sh out|err COMMAND...
#
# Exits with the command's status. Under Wine the command is `wine PROGRAM ...`;
# a run that Wine ends by a signal is repeated, up to three times, as
# cmake/wine-run.sh does (Wine 8 now and then dies of one as a program ends;
# that script says when).
set -u
stream=$1
shift
dir=$(mktemp -d)
trap 'exec 3>&-; rm -rf "$dir"' EXIT
mkfifo "$dir/pipe"
# Open for reading and writing, so that neither this open nor the command's writes
# meet a pipe without a reader; nothing ever reads it.
exec 3<>"$dir/pipe"
# Fill it without waiting: whole pages until one has no room, then single bytes.
dd if=/dev/zero of=/dev/fd/3 bs=4096 oflag=nonblock 2>/dev/null
dd if=/dev/zero of=/dev/fd/3 bs=1 oflag=nonblock 2>/dev/null

attempt() {
  if [ "$stream" = out ]; then "$@" >&3; else "$@" 2>&3; fi
}
attempt "$@"
status=$?
runs=1
while [ "$status" -gt 128 ] && [ "$status" -lt 160 ] && [ "$1" = wine ] && [ "$runs" -lt 4 ]; do
  echo "full_pipe_run: wine died of signal $((status - 128)) running $2; running it again" >&2
  attempt "$@"
  status=$?
  runs=$((runs + 1))
done
exit "$status"

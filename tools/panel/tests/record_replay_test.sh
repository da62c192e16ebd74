#!/bin/sh
# Record, then replay, then the same change lines: the emulated controller
# serves its sweep to lumenport-panel --record, then plays the recording back
# (virtual-controller --replay) to lumenport-panel --host --plain. The host's
# change lines, times aside, are the states the recording's own reports give
# (recording_changes), each one that lasted longer than a slider period.
#
#   record_replay_test.sh UMOCKDEV_WRAPPER VIRTUAL_CONTROLLER PANEL RECORDING_CHANGES
set -u
wrapper=$1 controller=$2 panel=$3 changes=$4
dir=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$dir"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

recording=$dir/sweep.rec
"$wrapper" "$controller" --serve --step-ms 40 -- "$panel" --record "$recording" --seconds 3 \
  >"$dir/record.out" 2>"$dir/record.err" || fail "--record: exit status $?: $(cat "$dir/record.out" "$dir/record.err")"
grep -q '^recorded [0-9]* reports in ' "$dir/record.out" || fail "--record said: $(cat "$dir/record.out")"
head -n 1 "$recording" | grep -qx 'lumenport-recording 1' || fail "the recording's first line: $(head -n 1 "$recording")"
tail -n 1 "$recording" | grep -qx 'end [0-9]* reports' || fail "the recording's last line: $(tail -n 1 "$recording")"
echo "ok: recorded the sweep: $(tail -n 1 "$recording")"

# A slider period is 1 ms.
"$changes" "$recording" 1000 >"$dir/expected" || fail "recording_changes could not read the recording"
steps=$(wc -l <"$dir/expected")
# 3 s of 40 ms steps: every step of the sweep is in it, at least once.
[ "$steps" -ge 40 ] || fail "the recording holds $steps states, not the sweep's 40 or more: $(cat "$dir/expected")"

"$wrapper" "$controller" --replay "$recording" -- "$panel" --host --plain --seconds 6 \
  >"$dir/host.out" 2>"$dir/host.err" || fail "--replay: exit status $?: $(cat "$dir/host.err")"
# The host's change lines, times aside. Its first line is the block before the
# first report came (all zero), no change of the recording's. A report that
# changes the cells and a button at once reaches the host's poll and its slider
# callback a moment apart, which shows as a line in between: lines that
# lasted under 10 ms are left out (the sweep's steps last 40 ms).
awk '
  /^input / {
    at = $2
    text = $0
    sub(/^input +[0-9.]+ s  /, "", text)
    n++
    time[n] = at
    line[n] = text
  }
  END {
    last = ""
    for (i = 1; i <= n; i++) {
      if (i == 1 && line[i] ~ /cells \.+$/ && line[i] !~ /\[x\]/) continue
      if (i < n && time[i + 1] - time[i] < 0.010) continue
      if (line[i] != last) print line[i]
      last = line[i]
    }
  }' "$dir/host.out" >"$dir/replayed"
if ! cmp -s "$dir/expected" "$dir/replayed"; then
  diff "$dir/expected" "$dir/replayed"
  fail "the replay's change lines (right) are not the recording's (left)"
fi
echo "ok: the replay showed the recording's $steps states, in order"
grep -q 'the last one turned every LED off' "$dir/host.out" || fail "the replay's summary: $(tail -n 1 "$dir/host.out")"

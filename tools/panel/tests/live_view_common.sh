# Sourced by the live view's tmux tests: a tmux server of the test's own, the
# pane read back, the rows the view must show, and the waits. The test sets
# `version` and `block` before it compares rows, and `writer` to the process
# id of the block's writer once it starts one (stopped through $work/stop).
# Waits poll every 10 ms up to 3000 times (30 s), so that a loaded machine
# only makes them slower; a test may set `polls` and `poll_interval`.
polls=3000
poll_interval=0.01

work=$(mktemp -d)
socket="lumenport-panel-test-$$"
tmux_() { tmux -L "$socket" -f /dev/null "$@"; }
writer=
cleanup() {
  touch "$work/stop"
  tmux_ kill-server >/dev/null 2>&1 || true
  if [ -n "$writer" ]; then wait "$writer" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The pane's lines without trailing blanks, and without the blank lines at its
# end. -J joins a row that wrapped with the next one, so a row that was not cut
# shows longer than the pane.
pane() { tmux_ capture-pane -pJ -t panel 2>/dev/null | sed 's/ *$//' | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'; }

fail() {
  echo "FAIL: $*" >&2
  echo "--- pane ---" >&2
  pane >&2 || true
  exit 1
}

# wait_for TEXT: until the pane shows a line containing TEXT (fixed string).
wait_for() {
  i=0
  until pane | grep -qF -- "$1"; do
    i=$((i + 1)); [ $i -lt $polls ] || fail "never showed: $1"; sleep $poll_interval
  done
}

# wait_for_line REGEX: until a whole line of the pane matches REGEX (extended).
wait_for_line() {
  i=0
  until pane | grep -qxE -- "$1"; do
    i=$((i + 1)); [ $i -lt $polls ] || fail "never showed a line: $1"; sleep $poll_interval
  done
}

# The rows of the view while it waits, and once it shows the block the tests
# write (test and service down, report sensor 0, that is host bit 1, slider
# bits 0 and 31, cells 30 and 1, and bytes that carry nothing).
BLOCK_BYTES=0000001c04000000025aa5
waiting_rows() {
  printf '%s\n' "$version    Ctrl+C quits" \
    "block    none: waiting for a game with lumenport to start" \
    "         (it shares its input through $block)" "" "" "" "" "" "" \
    "INFO lumenport-panel -> Waiting for the shared input block: $block"
}
open_rows() {
  printf '%s\n' "$version    Ctrl+C quits" \
    "block    eedf4e6813980e83cb281e79dbefc55e (open)" \
    "buttons  test [x]  service [x]" \
    "sensors  0[ ] 1[x] 2[ ] 3[ ] 4[ ] 5[ ]" \
    "         0       8       16      24    31" \
    "cells    .#............................#." \
    "raw      00 00 00 1c 04 00 00 00 02 5a a5" \
    "changes  0 per second" \
    "" \
    "INFO lumenport-panel -> Shared input block found: $block"
}

# expect_screen ROWS_FUNCTION COLUMNS LINES: until the pane shows exactly those
# rows, each cut to COLUMNS, the first LINES of them (all when not given). The
# rate row may take a second or two to settle at 0. Leaves the screen in
# `expected`.
expect_screen() {
  expected=$("$1" | cut -c "1-$2" | sed 's/ *$//' | head -n "${3:-100}" | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}')
  i=0
  until [ "$(pane)" = "$expected" ]; do
    i=$((i + 1))
    if [ $i -ge $polls ]; then
      echo "--- expected ---" >&2
      printf '%s\n' "$expected" >&2
      fail "the screen at $2 columns is not the expected one"
    fi
    sleep $poll_interval
  done
  [ "$(tmux_ display -p -t panel '#{pane_width}')" = "$2" ] || fail "the pane is not $2 columns wide"
}

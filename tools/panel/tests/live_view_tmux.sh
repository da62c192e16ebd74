#!/bin/sh
# The live view in a real terminal: tmux runs lumenport-panel in a pane of 60
# columns before any block exists, so that its log lines are wider than the
# pane. The whole screen is compared, row by row, with what it must show: first
# the waiting screen, then (once panel_test's write_block child has made the
# block) the view, then again after each resize of the pane (wider, narrower,
# fewer rows than the view has). Every row is cut to the pane's width; nothing
# wraps, and nothing of an earlier, longer row or of an earlier layout stays.
# Ctrl+C must then end it with status 0 and leave the terminal as it was
# (normal screen with its earlier contents, cursor shown).
#
# usage: live_view_tmux.sh PANEL PANEL_TEST [CAPTURE_FILE]
set -eu
panel=$1
panel_test=$2
capture_file=${3:-}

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
    i=$((i + 1)); [ $i -lt 3000 ] || fail "never showed: $1"; sleep 0.01
  done
}

# wait_for_line REGEX: until a whole line of the pane matches REGEX (extended).
wait_for_line() {
  i=0
  until pane | grep -qxE -- "$1"; do
    i=$((i + 1)); [ $i -lt 3000 ] || fail "never showed a line: $1"; sleep 0.01
  done
}

version="lumenport-panel $("$panel" --version | awk '{ print $2 }')"
block="$work/lumenport-shmem/eedf4e6813980e83cb281e79dbefc55e"

# The rows of the view while it waits, and once it shows the block written below
# (test and service down, report sensor 0, that is host bit 1, slider bits 0 and
# 31, cells 30 and 1, and bytes that carry nothing).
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
# rate row may take a second or two to settle at 0.
expect_screen() {
  expected=$("$1" | cut -c "1-$2" | sed 's/ *$//' | head -n "${3:-100}" | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}')
  i=0
  until [ "$(pane)" = "$expected" ]; do
    i=$((i + 1))
    if [ $i -ge 3000 ]; then
      echo "--- expected ---" >&2
      printf '%s\n' "$expected" >&2
      fail "the screen at $2 columns is not the expected one"
    fi
    sleep 0.01
  done
  [ "$(tmux_ display -p -t panel '#{pane_width}')" = "$2" ] || fail "the pane is not $2 columns wide"
}

resize() { tmux_ resize-window -t panel -x "$1" -y "$2"; }

tmux_ new-session -d -s panel -x 60 -y 30 -e "TMPDIR=$work" "env PS1='$ ' sh"
# Typed once the shell prompts, so that its output lines stand alone.
wait_for_line '[$]'
tmux_ send-keys -t panel "echo before-panel; '$panel'; echo exit=\$?" Enter

wait_for "none: waiting"
[ "$(tmux_ display -p -t panel '#{alternate_on}')" = 1 ] || fail "not on the alternate screen"
[ "$(tmux_ display -p -t panel '#{cursor_flag}')" = 0 ] || fail "cursor shown while running"
expect_screen waiting_rows 60

TMPDIR=$work "$panel_test" --child write_block 0000001c04000000025aa5 "$work/stop" &
writer=$!
# The shorter log line takes the longer one's row: nothing of the longer one
# may stay beside it or in the row below.
expect_screen open_rows 60

resize 100 30
expect_screen open_rows 100
if [ -n "$capture_file" ]; then pane >"$capture_file"; fi
resize 40 30
expect_screen open_rows 40
# Fewer rows than the view: the top rows stay where they are, nothing scrolls.
resize 40 6
expect_screen open_rows 40 6
resize 100 30
expect_screen open_rows 100

tmux_ send-keys -t panel C-c
# The typed command line holds "exit=" too: wait for the line the shell prints
# once the panel has really exited.
wait_for_line "exit=[0-9]+"
screen=$(pane)
printf '%s\n' "$screen" | grep -qxF "exit=0" || fail "panel did not exit with 0"
printf '%s\n' "$screen" | grep -qxF "before-panel" || fail "earlier screen contents not restored"
printf '%s\n' "$screen" | grep -qF "buttons" && fail "view left on the normal screen"
[ "$(tmux_ display -p -t panel '#{alternate_on}')" = 0 ] || fail "still on the alternate screen"
[ "$(tmux_ display -p -t panel '#{cursor_flag}')" = 1 ] || fail "cursor not shown again"
echo "live view checked"

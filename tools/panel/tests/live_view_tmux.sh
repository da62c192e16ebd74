#!/bin/sh
# The live view in a real terminal: tmux runs lumenport-panel in a 100x30 pane
# against a block that panel_test's write_block child holds; the rows on screen
# are checked, then Ctrl+C must end it with status 0 and leave the terminal as
# it was (normal screen with its earlier contents, cursor shown).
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

fail() {
  echo "FAIL: $*" >&2
  echo "--- pane ---" >&2
  tmux_ capture-pane -pJ -t panel >&2 || true
  exit 1
}

# Test and service down, report sensor 0 (host bit 1), slider bits 0 and 31
# (cells 30 and 1), and bytes that carry nothing.
TMPDIR=$work "$panel_test" --child write_block 0000001c04000000025aa5 "$work/stop" &
writer=$!
block="$work/lumenport-shmem/eedf4e6813980e83cb281e79dbefc55e"
i=0
until [ -e "$block" ]; do
  i=$((i + 1)); [ $i -lt 3000 ] || fail "the writer made no block"; sleep 0.01
done

# wait_for TEXT: until the pane shows a line containing TEXT (fixed string).
wait_for() {
  i=0
  until tmux_ capture-pane -pJ -t panel 2>/dev/null | grep -qF -- "$1"; do
    i=$((i + 1)); [ $i -lt 3000 ] || fail "never showed: $1"; sleep 0.01
  done
}

# wait_for_line REGEX: until a whole line of the pane matches REGEX (extended).
wait_for_line() {
  i=0
  until tmux_ capture-pane -pJ -t panel 2>/dev/null | grep -qxE -- "$1"; do
    i=$((i + 1)); [ $i -lt 3000 ] || fail "never showed a line: $1"; sleep 0.01
  done
}

tmux_ new-session -d -s panel -x 100 -y 30 -e "TMPDIR=$work" "env PS1='$ ' sh"
# Typed once the shell prompts, so that its output lines stand alone.
wait_for '$ '
tmux_ send-keys -t panel "echo before-panel; '$panel'; echo exit=\$?" Enter

wait_for "changes  "
[ "$(tmux_ display -p -t panel '#{alternate_on}')" = 1 ] || fail "not on the alternate screen"
[ "$(tmux_ display -p -t panel '#{cursor_flag}')" = 0 ] || fail "cursor shown while running"
screen=$(tmux_ capture-pane -pJ -t panel)
printf '%s\n' "$screen" | sed -n 1p | grep -qx 'lumenport-panel [0-9][0-9.]*    Ctrl+C quits' || fail "no title row"
for row in \
  "block    eedf4e6813980e83cb281e79dbefc55e (open)" \
  "buttons  test [x]  service [x]" \
  "sensors  0[ ] 1[x] 2[ ] 3[ ] 4[ ] 5[ ]" \
  "         0       8       16      24    31" \
  "cells    .#............................#." \
  "raw      00 00 00 1c 04 00 00 00 02 5a a5" \
  "changes  0 per second" \
  "INFO lumenport-panel -> Shared input block found: $block"; do
  printf '%s\n' "$screen" | grep -qxF -- "$row" || fail "no row: $row"
done
# The rows stay where they are: the log line is below the view, nothing scrolled.
[ "$(printf '%s\n' "$screen" | sed -n 3p)" = "buttons  test [x]  service [x]" ] || fail "view moved"
if [ -n "$capture_file" ]; then printf '%s\n' "$screen" | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' >"$capture_file"; fi

tmux_ send-keys -t panel C-c
# The typed command line holds "exit=" too: wait for the line the shell prints
# once the panel has really exited.
wait_for_line "exit=[0-9]+"
screen=$(tmux_ capture-pane -pJ -t panel)
printf '%s\n' "$screen" | grep -qxF "exit=0" || fail "panel did not exit with 0"
printf '%s\n' "$screen" | grep -qxF "before-panel" || fail "earlier screen contents not restored"
printf '%s\n' "$screen" | grep -qF "buttons" && fail "view left on the normal screen"
[ "$(tmux_ display -p -t panel '#{alternate_on}')" = 0 ] || fail "still on the alternate screen"
[ "$(tmux_ display -p -t panel '#{cursor_flag}')" = 1 ] || fail "cursor not shown again"
echo "live view checked"

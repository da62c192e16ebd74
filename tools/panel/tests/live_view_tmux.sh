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

. "$(dirname "$0")/live_view_common.sh"

version="lumenport-panel $("$panel" --version | awk '{ print $2 }')"
block="$work/lumenport-shmem/eedf4e6813980e83cb281e79dbefc55e"

resize() { tmux_ resize-window -t panel -x "$1" -y "$2"; }

tmux_ new-session -d -s panel -x 60 -y 30 -e "TMPDIR=$work" "env PS1='$ ' sh"
# Typed once the shell prompts, so that its output lines stand alone.
wait_for_line '[$]'
tmux_ send-keys -t panel "echo before-panel; '$panel'; echo exit=\$?" Enter

wait_for "none: waiting"
[ "$(tmux_ display -p -t panel '#{alternate_on}')" = 1 ] || fail "not on the alternate screen"
[ "$(tmux_ display -p -t panel '#{cursor_flag}')" = 0 ] || fail "cursor shown while running"
expect_screen waiting_rows 60

TMPDIR=$work "$panel_test" --child write_block "$BLOCK_BYTES" "$work/stop" &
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

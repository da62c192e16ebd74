#!/bin/sh
# The Windows panel's live view in a real terminal: tmux runs lumenport-panel.exe
# under Wine in a pane of 100x30, before any block exists. The whole screen is
# compared, row by row, with what it must show: first the waiting screen, then
# (once panel_test.exe's write_block child has made the block) the view. Each
# screen is waited for with a generous deadline, and once it is there it must
# stay exactly so while the panel keeps drawing its frames: every capture
# taken during the next moments must be the same screen, whenever it is taken
# (a frame drawn over the one before may never show half written). Ctrl+C must
# then end the panel with status 0 and take the view off the screen.
#
# Wine's console draws on the terminal itself and keeps its own size, so the
# pane is not resized, and it knows nothing of what the terminal held before
# nor of the terminal's alternate screen or cursor: the screen it leaves is its
# own (blank), which is what is checked.
#
# usage: wine_live_view_tmux.sh WINE_RUN PANEL PANEL_TEST
# The Wine environment (WINEPREFIX...) comes from ctest, with its wineserver
# running. Exits 77 (skipped) when tmux is missing.
set -eu
wine_run=$1
panel=$2
panel_test=$3

command -v tmux >/dev/null 2>&1 || { echo "SKIP: no tmux"; exit 77; }

. "$(dirname "$0")/live_view_common.sh"
# Wine starts slowly on a loaded machine: waits of up to 60 s, polled every
# 100 ms.
polls=600
poll_interval=0.1

# The panel's version, and the block's path as it names it (in the prefix's
# temporary folder), from its own lines.
version="lumenport-panel $("$wine_run" "$panel" --version | tr -d '\r' | awk '{ print $2 }')"
block=$("$wine_run" "$panel" --once 2>&1 | tr -d '\r' | sed -n 's/^lumenport-panel: no shared input block (\(.*\) does not exist).*/\1/p')
[ -n "$block" ] || fail "the panel names no block path (is a block left over from another run?)"

# expect_settled_screen ROWS_FUNCTION: until the pane shows exactly those rows,
# each cut to 100 columns; then 30 captures in a row, one after the other,
# must show that screen and nothing else.
expect_settled_screen() {
  expect_screen "$1" 100
  n=0
  while [ $n -lt 30 ]; do
    screen=$(pane)
    if [ "$screen" != "$expected" ]; then
      echo "--- expected ---" >&2
      printf '%s\n' "$expected" >&2
      echo "--- capture $n after it settled ---" >&2
      printf '%s\n' "$screen" >&2
      fail "the settled screen changed while the panel drew its frames"
    fi
    n=$((n + 1))
  done
}

# WINE* from the test's environment, into the pane's shell.
tmux_ new-session -d -s panel -x 100 -y 30 \
  -e "WINEPREFIX=${WINEPREFIX:-}" -e "WINEARCH=${WINEARCH:-}" -e "WINEDEBUG=${WINEDEBUG:-}" \
  -e "WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-}" "env PS1='$ ' sh"
wait_for_line '[$]'
# Wine itself, not the runner: the runner holds the output back until the end.
tmux_ send-keys -t panel "wine '$panel'; echo exit=\$?" Enter

expect_settled_screen waiting_rows

wine "$panel_test" --child write_block "$BLOCK_BYTES" "Z:$work/stop" </dev/null >"$work/writer.log" 2>&1 &
writer=$!
# The rate row takes a second or two to settle at 0.
expect_settled_screen open_rows

tmux_ send-keys -t panel C-c
wait_for_line "exit=[0-9]+"
screen=$(pane)
printf '%s\n' "$screen" | grep -qxF "exit=0" || fail "panel did not exit with 0"
printf '%s\n' "$screen" | grep -qF "buttons" && fail "the view stayed on the screen after the panel exited"
echo "live view under Wine checked"

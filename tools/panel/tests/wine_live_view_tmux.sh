#!/bin/sh
# The Windows panel's live view in a real terminal: tmux runs lumenport-panel.exe
# under Wine in a pane of 100x30, before any block exists. The whole screen is
# compared, row by row, with what it must show: first the waiting screen, then
# (once panel_test.exe's write_block child has made the block) the view. Each
# screen is waited for with a generous deadline, and once it is there it must
# stay exactly so while the panel keeps drawing its frames: every capture
# taken during the next moments must be the same screen, whenever it is taken
# (a frame drawn over the one before may never show half written). Ctrl+C must
# then end the view and take it off the screen, and the panel, owning its
# console there, must ask for Enter and end with status 0 once it comes. Then
# --host's live view must name the DLL it loaded when its start fails.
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

# Wine gives a program started from a terminal a console of its own, as
# Explorer does on Windows: the panel asks for Enter before it closes it. The
# 64-bit Wine lists its console host (conhost.exe) among the console's
# processes, which Windows never does: there the 64-bit panel is not alone on
# its console, and ends without asking.
case $panel in
  *_x64.exe) asks=false ;;
  *) asks=true ;;
esac
# wait_for_end LINE: the panel's end, through its question where it asks one.
wait_for_end() {
  if $asks; then
    wait_for_line "Press Enter to close this window."
    sleep 0.5
    pane | grep -qxE "$1" && fail "the panel ended before Enter was pressed"
    tmux_ send-keys -t panel Enter
  fi
  wait_for_line "$1"
  $asks || ! pane | grep -qF "Press Enter" || fail "the panel asked for Enter though it is not alone on its console"
}

tmux_ send-keys -t panel C-c
wait_for_end "exit=[0-9]+"
screen=$(pane)
printf '%s\n' "$screen" | grep -qxF "exit=0" || fail "panel did not exit with 0"
printf '%s\n' "$screen" | grep -qF "buttons" && fail "the view stayed on the screen after the panel exited"

# --host's live view where the start fails (Wine offers no USB device): the
# library it loaded, with its version and bitness, then the library's line and
# the panel's; where the panel asks for Enter, it asks again. With its input
# from elsewhere (/dev/null) it never asks.
tmux_ send-keys -t panel "clear; wine '$panel' --host; echo host-exit=\$?" Enter
wait_for_end "host-exit=[0-9]+"
screen=$(pane)
printf '%s\n' "$screen" | grep -qxF "host-exit=1" || fail "the failed start did not end with 1"
# Wine's console breaks the line at the pane's width itself, and a blank where
# it breaks is gone from the pane: the lines are compared without their blanks,
# so that the length of the tree's path does not matter.
printf '%s\n' "$screen" | tr -d ' \n' |
  grep -qE "loaded[^ ]*lumenport(_x64)?\.dll\(lumenport[0-9]+\.[0-9]+\.[0-9]+\(commit[0-9a-f]+\),(32|64)-bit\),APIversion0x0102ERROR" ||
  fail "the failed start does not name the loaded DLL with its version"
printf '%s\n' "$screen" | grep -qF 'ERROR lumenport -> Could not initialize controller' || fail "no line of the library's"
printf '%s\n' "$screen" | grep -qF 'lumenport-panel: chuni_io_jvs_init failed' || fail "no line of the panel's"
tmux_ send-keys -t panel "clear; wine '$panel' --version </dev/null; echo version-exit=\$?" Enter
wait_for_line "version-exit=0"
pane | grep -qF "Press Enter" && fail "the panel waited for Enter without a console for its input"
echo "live view under Wine checked"

#!/bin/sh
# The Windows panel's --host live view under Wine with the stand-in DLL
# (stand_in_dll.cpp), which plays the emulated controller's sweep without USB:
# tmux runs lumenport-panel.exe --host in a 100x30 pane; the view must draw
# every row, name the stand-in, follow the sweep (one touched cell, then
# another, a button, a sensor), show the stand-in's line below it, and end on
# Ctrl+C with status 0 (the 32-bit panel, owning its console there, after
# Enter).
#
# usage: wine_host_stand_in_tmux.sh WINE_RUN PANEL STAND_IN
# The Wine environment (WINEPREFIX...) comes from ctest, with its wineserver
# running. Exits 77 (skipped) when tmux is missing.
set -eu
panel=$2
stand_in=$3

command -v tmux >/dev/null 2>&1 || { echo "SKIP: no tmux"; exit 77; }

. "$(dirname "$0")/live_view_common.sh"
# Wine starts slowly on a loaded machine: waits of up to 60 s, polled every 100 ms.
polls=600
poll_interval=0.1

# touched_cell: the one touched cell the cells row shows now, or nothing.
touched_cell() {
  pane | sed -n 's/^cells    \([.]*\)#[.]*$/\1/p' | awk 'NR == 1 { print length($0) }'
}

tmux_ new-session -d -s panel -x 100 -y 30 \
  -e "WINEPREFIX=${WINEPREFIX:-}" -e "WINEARCH=${WINEARCH:-}" -e "WINEDEBUG=${WINEDEBUG:-}" \
  -e "WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-}" -e "LUMENPORT_STAND_IN_STEP_MS=100" "env PS1='$ ' sh"
wait_for_line '[$]'
tmux_ send-keys -t panel "wine '$panel' --host '$stand_in'; echo exit=\$?" Enter

wait_for_line 'lumenport-panel [0-9][0-9.]* --host    Ctrl[+]C quits'
wait_for_line 'library  .*lumenport_stand_in(_x64)?\.dll.*'
wait_for "INFO lumenport-stand-in -> playing the sweep"
for row in \
  'buttons  test \[[ x]\]  service \[[ x]\]    coins 0' \
  'sensors  0\[[ x]\] 1\[[ x]\] 2\[[ x]\] 3\[[ x]\] 4\[[ x]\] 5\[[ x]\]' \
  '         0       8       16      24    31' \
  'cells    [.#]{32}' \
  'slider   [0-9]+ calls, period median [0-9.]+ ms, worst [0-9.]+ ms in the last second' \
  'changes  [0-9]+ per second' \
  'leds      o off   w white   r rainbow  \[t touched\]  [0-9]+ frames a second'; do
  wait_for_line "$row"
done

# The cells follow the sweep: one touched cell, then later another one; then
# a button and a sensor.
i=0; first=
until [ -n "$first" ]; do
  i=$((i + 1)); [ $i -lt $polls ] || fail "never showed a single touched cell"; sleep $poll_interval
  first=$(touched_cell)
done
i=0; second=$first
until [ "$second" != "$first" ] && [ -n "$second" ]; do
  i=$((i + 1)); [ $i -lt $polls ] || fail "cell $first touched, then no other single cell"; sleep $poll_interval
  second=$(touched_cell)
done
wait_for_line 'buttons  test \[x\]  service \[ \]    coins 0|buttons  test \[ \]  service \[x\]    coins 0'
wait_for_line 'sensors  .*\[x\].*'
wait_for_line 'slider   [1-9][0-9]* calls, period median [0-9.]+ ms, worst [0-9.]+ ms in the last second'

# Ctrl+C ends it, as it ends the live view there. The 64-bit Wine lists its console host among the console's
# processes, so there the panel is not alone on its console and asks nothing.
tmux_ send-keys -t panel C-c
case $panel in
  *_x64.exe) ;;
  *)
    wait_for_line "Press Enter to close this window."
    tmux_ send-keys -t panel Enter
    ;;
esac
wait_for_line "exit=[0-9]+"
pane | grep -qxF "exit=0" || fail "the panel did not exit with 0"
echo "--host's live view with the stand-in checked under Wine"

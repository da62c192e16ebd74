#!/bin/sh
# The Windows panel's --test under Wine, with the stand-in DLL playing the
# emulated controller's sweep into the shared block (Wine reaches no USB
# device, and without one lumenport.dll publishes no block).
#
# First --test --json, unattended: with a dead cell, a stuck cell, a noisy
# cell and a dead sensor played, and LED answers of shown, skipped and not
# shown, the summary names exactly those. Then the live view in a tmux pane of
# 100x30, with the sweep held at cell 0: the first step's screen draws and
# settles (every capture of the next moments the same, the step row's
# countdown aside, which is checked by its form); each step ends at its time
# limit, the LED answers come from --answers, and the summary is left on the
# screen: the buttons not seen, cell 0 stuck, the LEDs passed, exit code 1.
#
# usage: wine_test_mode.sh WINE_RUN PANEL STAND_IN
# The Wine environment (WINEPREFIX...) comes from ctest, with its wineserver
# running. Exits 77 (skipped) when tmux is missing.
set -eu
wine_run=$1
panel=$2
stand_in=$3

command -v tmux >/dev/null 2>&1 || { echo "SKIP: no tmux"; exit 77; }

. "$(dirname "$0")/live_view_common.sh"
# The stand-in, like a host that ends without retiring its block, leaves the
# block's files in the prefix's temporary folder: they go at the end, so that
# the tests that start without a block find none.
remove_block() {
  find "${WINEPREFIX:?}/drive_c/users" -path "*/lumenport-shmem/eedf4e6813980e83cb281e79dbefc55e*" -type f \
    -exec rm -f {} + 2>/dev/null || true
}
trap 'cleanup; remove_block' EXIT
# Wine starts slowly on a loaded machine: waits of up to 60 s, polled every
# 100 ms.
polls=600
poll_interval=0.1

# ---- unattended, with faults ----
# Steps of 100 ms: the noisy cell changes 50 times in its step.
status=0
LUMENPORT_STAND_IN_STEP_MS=100 LUMENPORT_STAND_IN_FAULTS=dead-cell=5,stuck-cell=12,noisy-cell=20,dead-sensor=3 \
  "$wine_run" "$panel" --test --json --step-seconds 12 --answers ysn "$stand_in" </dev/null >"$work/out" 2>"$work/err" ||
  status=$?
out=$(tr -d '\r' <"$work/out")
[ "$status" -eq 1 ] || { cat "$work/err" >&2; fail "--test --json with faults: exit status $status, not 1: $out"; }
findings='{"result":"failed","not_seen":[{"name":"sensor 3","missing":["blocked","clear"]},{"name":"cell 5","missing":["touched","released"]}],"stuck":["cell 12"],"noisy":["cell 20"],"failed":["leds blue"],"skipped":["leds green"],"steps":{"buttons":"passed","sensors":"failed","cells":"failed","leds":"failed"},"led_frames_sent":'
case $out in
  "$findings"[1-9]*) ;;
  *) cat "$work/err" >&2; fail "--test --json does not name exactly the faults played: $out" ;;
esac

# ---- the live view ----
version="lumenport-panel $("$wine_run" "$panel" --version | tr -d '\r' | awk '{ print $2 }')"
tmux_ new-session -d -s panel -x 100 -y 30 \
  -e "WINEPREFIX=${WINEPREFIX:-}" -e "WINEARCH=${WINEARCH:-}" -e "WINEDEBUG=${WINEDEBUG:-}" \
  -e "WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-}" "env PS1='$ ' sh"
wait_for_line '[$]'
# Each step of the sweep held a minute: cell 0 stays touched, nothing else moves.
# Wine itself, not the runner (which holds the output back until the end).
# Each step of the sweep is held a minute: cell 0 stays touched from the start
# and nothing else moves, so each input step runs to its time limit. Wine's
# console hands the panel no key presses from tmux, so the LED answers come
# from --answers.
tmux_ send-keys -t panel "LUMENPORT_STAND_IN_STEP_MS=60000 wine '$panel' --test --step-seconds 8 --answers yyy '$stand_in'; echo exit=\$?" Enter
wait_for_line "step     1 of 4: buttons, press and release TEST, then SERVICE    [0-9] s left"
wait_for_line "cells    #..............................."
# The first step's screen, its step row left out (a countdown), settles and
# stays as it is while the panel draws its frames.
expected_rows() {
  printf '%s\n' "$version --test    s skips a step, q or Ctrl+C quits" \
    "buttons  test [ ]  service [ ]" \
    "sensors  0[ ] 1[ ] 2[ ] 3[ ] 4[ ] 5[ ]" \
    "         0       8       16      24    31" \
    "cells    #..............................." \
    "unseen   ################################" \
    "waits    test button (pressed, released), service button (pressed, released)"
}
rows() { pane | grep -v '^step     \|^library  \|^INFO \|^$'; }
i=0
until [ "$(rows)" = "$(expected_rows)" ]; do
  i=$((i + 1)); [ $i -lt $polls ] || { expected_rows >&2; fail "the first step's screen is not the expected one"; }
  sleep $poll_interval
done
pane | grep -qE "^library  .*lumenport_stand_in(_x64)?\.dll" || fail "the library row does not name the DLL"
n=0
while [ $n -lt 30 ]; do
  [ "$(rows)" = "$(expected_rows)" ] || fail "the settled screen changed while the panel drew its frames"
  n=$((n + 1))
done
wait_for_line "step     2 of 4: sensors, block and clear each of the six air sensors    [0-9] s left"
wait_for_line "buttons  2 not seen"

# The summary stays on the console once the view is gone.
wait_for_line "FAILED"
screen=$(pane)
for row in "buttons  2 not seen" "sensors  6 not seen" "cells    31 not seen, 1 stuck" "leds     passed" \
  "stuck    cell 0"; do
  printf '%s\n' "$screen" | grep -qxF "$row" || fail "the summary lacks: $row"
done
printf '%s\n' "$screen" | grep -qxE "frames   [1-9][0-9]* LED frames sent" || fail "the summary lacks the LED frames sent"
# Alone on the console Wine gave it, the 32-bit panel asks for Enter before it
# ends (the 64-bit Wine lists its conhost.exe there too: that panel does not).
case $panel in
  *_x64.exe) ;;
  *)
    wait_for_line "Press Enter to close this window."
    tmux_ send-keys -t panel Enter
    ;;
esac
wait_for_line "exit=1"
echo "--test under Wine checked"

#!/bin/sh
# lumenport-panel --host's live view in a real terminal: tmux runs the panel in a
# 100x30 pane under the emulated controller (virtual-controller --serve), which
# plays its sweep of cells, buttons and sensors. The view must follow the sweep
# and show the LED pattern picked by a key, cut its rows to a narrower pane and
# show them whole again once it is wide again; Ctrl+C must end the panel with
# status 0, leave the terminal as it was (normal screen with its earlier
# contents, cursor shown, line editing and echo back), and the last LED frame
# that reached the emulated controller must turn every LED off. A second
# --host started meanwhile fails to start and names the library it loaded.
#
# usage: host_live_view_tmux.sh PANEL LIBRARY VIRTUAL_CONTROLLER UMOCKDEV_WRAPPER
# Exits 77 (skipped) when tmux or umockdev-wrapper is missing.
set -eu
panel=$1
library=$2
virtual_controller=$3
wrapper=$4

command -v tmux >/dev/null 2>&1 || { echo "SKIP: no tmux"; exit 77; }
[ -x "$wrapper" ] || command -v "$wrapper" >/dev/null 2>&1 || { echo "SKIP: no umockdev-wrapper"; exit 77; }

work=$(mktemp -d)
socket="lumenport-host-test-$$"
tmux_() { tmux -L "$socket" -f /dev/null "$@"; }
cleanup() {
  tmux_ kill-server >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "--- pane ---" >&2
  tmux_ capture-pane -pJ -t host >&2 || true
  echo "--- standard error of the emulator and the panel ---" >&2
  cat "$work/stderr" >&2 2>/dev/null || true
  exit 1
}

# The pane's lines without trailing blanks: -J keeps the blanks a row leaves
# behind where a longer one stood before (the rows' numbers change length).
pane() { tmux_ capture-pane -pJ -t host 2>/dev/null | sed 's/ *$//'; }

# Waits poll every 100 ms up to a deadline of $1 seconds, so that a loaded
# machine only makes them slower.
ticks() { echo $(($1 * 10)); }

# wait_for SECONDS TEXT: until the pane shows a line containing TEXT (fixed string).
wait_for() {
  i=0; n=$(ticks "$1")
  until pane | grep -qF -- "$2"; do
    i=$((i + 1)); [ $i -lt "$n" ] || fail "never showed: $2"; sleep 0.1
  done
}

# wait_for_line SECONDS REGEX: until a whole line of the pane matches REGEX (extended).
wait_for_line() {
  i=0; n=$(ticks "$1")
  until pane | grep -qxE -- "$2"; do
    i=$((i + 1)); [ $i -lt "$n" ] || fail "never showed a line: $2"; sleep 0.1
  done
}

# touched_cell: the one touched cell the view's cells row shows now, or nothing
# when it shows none or several.
touched_cell() {
  pane | sed -n 's/^cells    \([.]*\)#[.]*$/\1/p' | awk 'NR == 1 { print length($0) }'
}

tmux_ new-session -d -s host -x 100 -y 30 -e "TMPDIR=$work" -e "ASAN_OPTIONS=verify_asan_link_order=0" \
  "env PS1='$ ' sh"
# Typed once the shell prompts, so that its output lines stand alone.
wait_for_line 10 '[$]'
# One sweep step every 100 ms: each cell, button and sensor stays on screen for
# several frames of the view.
tmux_ send-keys -t host "echo before-panel; '$wrapper' '$virtual_controller' --serve --step-ms 100 -- '$panel' --host 2>'$work/stderr'; echo exit=\$?" Enter

wait_for 15 "changes  "
[ "$(tmux_ display -p -t host '#{alternate_on}')" = 1 ] || fail "not on the alternate screen"
[ "$(tmux_ display -p -t host '#{cursor_flag}')" = 0 ] || fail "cursor shown while running"
screen=$(pane)
printf '%s\n' "$screen" | sed -n 1p | grep -qx 'lumenport-panel [0-9][0-9.]* --host    Ctrl+C quits' || fail "no title row"
for row in \
  "library  $library" \
  "         0       8       16      24    31"; do
  printf '%s\n' "$screen" | grep -qxF -- "$row" || fail "no row: $row"
done
for row in \
  'buttons  test \[[ x]\]  service \[[ x]\]    coins 0' \
  'sensors  0\[[ x]\] 1\[[ x]\] 2\[[ x]\] 3\[[ x]\] 4\[[ x]\] 5\[[ x]\]' \
  'cells    [.#]{32}' \
  'slider   [0-9]+ calls, period median [0-9.]+ ms, worst [0-9.]+ ms in the last second' \
  'changes  [0-9]+ per second' \
  'leds      o off   w white   r rainbow  \[t touched\]  [0-9]+ frames a second'; do
  printf '%s\n' "$screen" | grep -qxE -- "$row" || fail "no row matching: $row"
done

# The cells follow the sweep: one touched cell, then later another one.
i=0; first=
until [ -n "$first" ]; do
  i=$((i + 1)); [ $i -lt 150 ] || fail "never showed a single touched cell"; sleep 0.1
  first=$(touched_cell)
done
i=0; second=$first
until [ "$second" != "$first" ] && [ -n "$second" ]; do
  i=$((i + 1)); [ $i -lt 150 ] || fail "cell $first touched, then no other single cell"; sleep 0.1
  second=$(touched_cell)
done
# The rest of the sweep: a button and a sensor as the game sees them.
wait_for_line 15 'buttons  test \[x\]  service \[ \]    coins 0|buttons  test \[ \]  service \[x\]    coins 0'
wait_for_line 15 'sensors  .*\[x\].*'
# The slider callback runs: a period and a rate once a whole second has passed.
wait_for_line 15 'slider   [1-9][0-9]* calls, period median [0-9.]+ ms, worst [0-9.]+ ms in the last second'
wait_for_line 15 'changes  [1-9][0-9]* per second'

# Keys pick the LED pattern. A digit is not one of them: 1 is the test key.
tmux_ send-keys -t host 1
sleep 0.5
pane | grep -qxE -- 'leds      o off   w white   r rainbow  \[t touched\]  [0-9]+ frames a second' ||
  fail "a digit changed the LED pattern"
tmux_ send-keys -t host w
wait_for_line 10 'leds      o off  \[w white\]  r rainbow   t touched   [0-9]+ frames a second'
tmux_ send-keys -t host r
wait_for_line 10 'leds      o off   w white  \[r rainbow\]  t touched   [0-9]+ frames a second'
[ "$(tmux_ display -p -t host '#{alternate_on}')" = 1 ] || fail "left the alternate screen on a key"

# A pane narrower than the rows: each row is cut to its width (a row that
# wrapped would show joined with the next, longer than the pane), and stays on
# its own line. Back at 100 columns, the rows are whole again.
tmux_ resize-window -t host -x 40 -y 30
cut_to_40() { printf '%s\n' "$1" | cut -c 1-40; }
title=$(pane | sed -n 1p | sed 's/^\(lumenport-panel [0-9.]*\) .*/\1/')
# The pane clips the rows already on it at once, before the view has seen the
# new width: a frame drawn for the old width may still land after the resize
# and wrap, until the next frame redraws the screen at 40 columns. So the
# screen is read until it holds, and the last fault is what a failure names.
narrow_fault() {
  screen=$(pane)
  long=$(printf '%s\n' "$screen" | awk 'length($0) > 40' | head -n 1)
  [ -z "$long" ] || { echo "a row wider than the 40-column pane: $long"; return; }
  [ "$(printf '%s\n' "$screen" | sed -n 1p)" = "$(cut_to_40 "$title --host    Ctrl+C quits")" ] || { echo "title row not cut"; return; }
  [ "$(printf '%s\n' "$screen" | sed -n 2p)" = "$(cut_to_40 "library  $library")" ] || { echo "the library row is not cut to 40 columns"; return; }
  for row in \
    '3:buttons  test \[[ x]\]  service \[[ x]\]    coins' \
    '4:sensors  0\[[ x]\] 1\[[ x]\] 2\[[ x]\] 3\[[ x]\] 4\[[ x]\] 5\[[ x]\]' \
    '5:         0       8       16      24    3' \
    '6:cells    [.#]{31}' \
    '7:slider   [0-9]+ calls, period median [0-9. m]*' \
    '8:changes  [0-9]+ per second' \
    '9:leds      o off   w white  \[r rainbow\]'; do
    line=${row%%:*}
    printf '%s\n' "$screen" | sed -n "${line}p" | grep -qxE -- "${row#*:}" || { echo "row $line is not ${row#*:}"; return; }
  done
}
i=0
fault=$(narrow_fault)
while [ -n "$fault" ]; do
  i=$((i + 1)); [ $i -lt 150 ] || fail "$fault"; sleep 0.1
  fault=$(narrow_fault)
done
tmux_ resize-window -t host -x 100 -y 30
wait_for_line 10 "library  $library"
wait_for_line 10 'leds      o off   w white  \[r rainbow\]  t touched   [0-9]+ frames a second'
wait_for_line 10 'cells    [.#]{32}'

# A second --host while this one runs, outside the emulator (whose folder for
# the block is the first one's own): its start fails, as no controller is
# there for it, and its live view still names the library it loaded.
tmux_ new-session -d -s second -x 100 -y 30 -e "TMPDIR=$work" -e "ASAN_OPTIONS=verify_asan_link_order=0" \
  "env PS1='$ ' sh"
second() { tmux_ capture-pane -pJ -t second 2>/dev/null | sed 's/ *$//'; }
i=0
until second | grep -qx '[$]'; do i=$((i + 1)); [ $i -lt 100 ] || fail "the second shell never prompted"; sleep 0.1; done
tmux_ send-keys -t second "'$panel' --host; echo second-exit=\$?" Enter
i=0
until second | grep -qxE 'second-exit=[0-9]+'; do
  i=$((i + 1)); [ $i -lt 150 ] || fail "the second --host never ended"; sleep 0.1
done
second | grep -qxF "second-exit=1" || fail "the second --host did not end with 1"
second | grep -qxF "loaded $library, API version 0x0102" || fail "the second --host does not name the library it loaded"
second | grep -qF 'ERROR lumenport -> Could not initialize controller: ' ||
  { second >&2; fail "the second --host does not show the library's line"; }

tmux_ send-keys -t host C-c
# The typed command line holds "exit=" too: wait for the line the shell prints
# once the emulator (and with it the panel) has really exited.
wait_for_line 15 "exit=[0-9]+"
screen=$(pane)
printf '%s\n' "$screen" | grep -qxF "exit=0" || fail "the panel or the emulator did not exit with 0"
printf '%s\n' "$screen" | grep -qxE "stopped: slider stopped after [0-9]+ calls; all LEDs off" ||
  fail "no line of the panel's stop"
printf '%s\n' "$screen" |
  grep -qxE "virtual-controller: [0-9]+ reports sent, ([1-9][0-9]*) LED transfers arrived, \1 of them whole 240-byte frames; the last one turned every LED off" ||
  fail "the emulator did not see whole frames ending with every LED off"
printf '%s\n' "$screen" | grep -qxF "before-panel" || fail "earlier screen contents not restored"
printf '%s\n' "$screen" | grep -qE "^(cells|leds) " && fail "view left on the normal screen"
[ "$(tmux_ display -p -t host '#{alternate_on}')" = 0 ] || fail "still on the alternate screen"
[ "$(tmux_ display -p -t host '#{cursor_flag}')" = 1 ] || fail "cursor not shown again"
# The keys are the shell's again: line editing and echo as before the panel.
tmux_ send-keys -t host "stty -a | tr ' ;' '\n\n' | grep -xE -- '-?(icanon|echo)' | tr '\n' ' '; echo :modes" Enter
wait_for_line 10 "(-?icanon )?(-?echo )?:modes"
pane | grep -qxF "icanon echo :modes" || fail "terminal modes not restored"
echo "host live view checked: cells $first then $second"

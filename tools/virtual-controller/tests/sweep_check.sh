#!/bin/sh
# Checks what lumenport-panel --host --plain showed of a served sweep (its
# "input" lines on standard input, carriage returns allowed): every button,
# sensor and cell without a fault pressed and released at least SWEEPS times,
# so that the sweep was seen whole and repeating; a dead cell or sensor never
# on; a stuck cell on from the first line that shows it on and never off again;
# a noisy cell seen on, clear whenever a button or sensor is on (it chatters in
# its own step only), and a second of the panel's "second" lines with more
# changes than the sweep alone makes (its slider callback, once a millisecond,
# counts the chatter; the input lines sample it only as often as a loaded
# machine lets the panel poll). The sweep alone makes at most two changes a
# step; the chatter adds STEP_MS / 2 to its step: STEP_MS of 200 and more keeps
# the two apart however the step falls across the seconds.
#
#   sweep_check.sh SWEEPS STEP_MS [KIND=N]... < plain-output
# KIND as virtual-controller --fault takes it: dead-cell, stuck-cell,
# noisy-cell, dead-sensor.
set -u
sweeps=$1 step_ms=$2
shift 2
tr -d '\r' | awk -v sweeps="$sweeps" -v step_ms="$step_ms" -v faults="$*" '
function item_state(name, on, t) {
  if (!(name in state)) {
    state[name] = on; since[name] = t; lines_on[name] = on
    if (on) first_on[name] = 1
    return
  }
  if (on) lines_on[name]++
  if (on && !first_on[name]) first_on[name] = 1
  if (on == state[name]) return
  changes[name]++
  change_time[name, changes[name]] = t
  if (on) presses[name]++
  else {
    releases[name]++
    if (t - since[name] > longest[name]) longest[name] = t - since[name]
  }
  state[name] = on; since[name] = t
}
BEGIN {
  n = split(faults, list, " ")
  for (i = 1; i <= n; i++) {
    split(list[i], kv, "=")
    kind[(kv[1] == "dead-sensor" ? "sensor " : "cell ") kv[2]] = kv[1]
  }
  names[0] = "test"; names[1] = "service"; count = 2
  for (s = 0; s < 6; s++) names[count++] = "sensor " s
  for (c = 0; c < 32; c++) names[count++] = "cell " c
}
/^second / {
  if (match($0, /changes [0-9]+/)) {
    n = substr($0, RSTART + 8, RLENGTH - 8) + 0
    if (n > most_changes) most_changes = n
  }
}
/^input / {
  t = $2 * 1000
  lines++
  any_flag = 0
  if (match($0, /test \[.\]/)) { on = substr($0, RSTART + 6, 1) == "x"; item_state("test", on, t); any_flag += on }
  if (match($0, /service \[.\]/)) { on = substr($0, RSTART + 9, 1) == "x"; item_state("service", on, t); any_flag += on }
  for (s = 0; s < 6; s++) {
    if (match($0, " " s "\\[.\\]")) { on = substr($0, RSTART + 3, 1) == "x"; item_state("sensor " s, on, t); any_flag += on }
  }
  if (!match($0, /cells [.#]+$/)) next
  cells = substr($0, RSTART + 6)
  for (c = 0; c < 32; c++) {
    on = substr(cells, c + 1, 1) == "#"
    item_state("cell " c, on, t)
    if (on && any_flag && kind["cell " c] == "noisy-cell") noisy_with_flag["cell " c]++
  }
}
END {
  failures = 0
  if (lines == 0) { print "FAIL: no input lines"; exit 1 }
  for (i = 0; i < count; i++) {
    name = names[i]; k = kind[name]
    if (k == "dead-cell" || k == "dead-sensor") {
      if (first_on[name]) { print "FAIL: " name " (" k ") was on"; failures++ }
      else print "ok: " name " (" k ") never on"
    } else if (k == "stuck-cell") {
      if (!first_on[name] || releases[name] > 0) {
        print "FAIL: " name " (" k ") " (first_on[name] ? "was on" : "never on") ", released " releases[name] + 0 " times"; failures++
      } else print "ok: " name " (" k ") on from its first line on, never released"
    } else if (k == "noisy-cell") {
      sweep_alone = int(2000 / step_ms) + 20
      if (!first_on[name] || most_changes <= sweep_alone || noisy_with_flag[name] > 0) {
        print "FAIL: " name " (" k "): " (first_on[name] ? "seen on" : "never on") ", at most " most_changes + 0 \
          " changes a second (the sweep alone: " sweep_alone "), on in " noisy_with_flag[name] + 0 " lines with a button or sensor"
        failures++
      } else print "ok: " name " (" k "): " most_changes " changes in a second, more than the sweep alone makes (" sweep_alone ")"
    } else if (presses[name] < sweeps || releases[name] < sweeps) {
      print "FAIL: " name " pressed " presses[name] + 0 " and released " releases[name] + 0 " times, not " sweeps " each"
      failures++
    }
  }
  if (failures == 0) print "ok: every button, sensor and cell without a fault pressed and released at least " sweeps " times"
  exit failures > 0
}'

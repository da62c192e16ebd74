#!/bin/sh
# Checks what lumenport-panel --host --plain showed of a served sweep (its
# "input" lines on standard input, carriage returns allowed): every button,
# sensor and cell without a fault pressed and released at least SWEEPS times,
# so that the sweep was seen whole and repeating; a dead cell or sensor never
# on; a stuck cell on from the first line that shows it on and never off again;
# a noisy cell pressed in every sweep, changing at least 6 times within the
# span of one step, never held for a whole step, and clear whenever a button or
# sensor is on (it chatters in its own step only).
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
      most = 0
      for (a = 1; a <= changes[name]; a++) {
        inside = 0
        for (b = a; b <= changes[name] && change_time[name, b] - change_time[name, a] <= step_ms; b++) inside++
        if (inside > most) most = inside
      }
      if (presses[name] < sweeps || most < 6 || longest[name] >= step_ms || noisy_with_flag[name] > 0) {
        print "FAIL: " name " (" k "): pressed " presses[name] + 0 " times, at most " most " changes within " step_ms \
          " ms, held at most " longest[name] + 0 " ms, on in " noisy_with_flag[name] + 0 " lines with a button or sensor"
        failures++
      } else print "ok: " name " (" k "): " most " changes within one step, held at most " longest[name] " ms"
    } else if (presses[name] < sweeps || releases[name] < sweeps) {
      print "FAIL: " name " pressed " presses[name] + 0 " and released " releases[name] + 0 " times, not " sweeps " each"
      failures++
    }
  }
  if (failures == 0) print "ok: every button, sensor and cell without a fault pressed and released at least " sweeps " times"
  exit failures > 0
}'

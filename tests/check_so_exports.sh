#!/usr/bin/env bash
# Fails unless the shared object exports exactly the host's chuni_io_* functions
# and carries nothing of the platform seam that only the tests' library has.
set -euo pipefail
so=$1
exports=$(nm -D --defined-only "$so" | awk '$2 ~ /^[TWDBVR]$/ { print $3 }' | sort)
expected=$(printf '%s\n' chuni_io_get_api_version chuni_io_jvs_init chuni_io_jvs_poll \
  chuni_io_jvs_read_coin_counter chuni_io_slider_init chuni_io_slider_start chuni_io_slider_stop \
  chuni_io_slider_set_leds chuni_io_led_init chuni_io_led_set_colors | sort)
echo "exports:"; printf '  %s\n' $exports
if [ "$exports" != "$expected" ]; then
  echo "dynamic symbol table differs from the host's names"; exit 1
fi
# The build tree's object is not stripped: its full symbol table names every function.
symbols=$(nm -C "$so")
if ! grep -q ' chuni_io_jvs_init$' <<<"$symbols"; then
  echo "no full symbol table to look for the platform seam in"; exit 1
fi
if grep -q 'lumenport::platform::seam::' <<<"$symbols"; then
  echo "carries the tests' platform seam"; exit 1
fi
echo "ok"

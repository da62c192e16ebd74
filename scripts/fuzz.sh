#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, preset `fuzz`, build/fuzz) and runs each
# for a bounded time, starting from the committed seed corpus in fuzz/corpus/.
# New inputs go to build/fuzz/corpus/<harness>, never into the committed seeds;
# an input that breaks a property is kept as build/fuzz/artifacts/<harness>-crash-*.
#
#   scripts/fuzz.sh [seconds per harness]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
harnesses=(log_filter quoted report pe_file ini_file)

cmake --workflow --preset fuzz >/dev/null

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
status=0
for name in "${harnesses[@]}"; do
  work=build/fuzz/corpus/$name
  artifacts=build/fuzz/artifacts
  mkdir -p "$work" "$artifacts"
  log=build/fuzz/$name.log
  if build/fuzz/fuzz/fuzz_$name -max_total_time="$seconds" -max_len=4096 -timeout=10 \
       -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
       "$work" fuzz/corpus/$name >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $name: ${seconds}s, ${runs:-?} runs, corpus $(ls "$work" | wc -l) inputs, no failure"
  else
    echo "fuzz $name: FAILED (log: $log)"
    tail -n 30 "$log"
    status=1
  fi
done
exit $status

#!/usr/bin/env bash
# Builds both targets and runs every test: the native build (unit tests, the
# emulated-controller tests, the shared object's exports) and the Windows builds
# under Wine (unit tests, the DLL's tables, the DLL loaded by a host program):
# the 32-bit lumenport.dll, then the 64-bit lumenport_x64.dll under 64-bit Wine
# (with the shared block between a 32-bit and a 64-bit process), and the release
# zip with both.
# Both builds treat warnings as errors. Then the native tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer, the
# libFuzzer harnesses for a few seconds each and a 30-second soak run
# (docs/reliability.md says what each covers).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT

# Runs ctest and keeps its closing count for the summary at the end.
run_ctest() {
  ctest "$@" | tee -a "$summary"
}

cmake --preset native
cmake --build --preset native -j "$jobs"
run_ctest --preset native -j "$jobs"

# The 32-bit build alone first: a 64-bit tree from an earlier run stays out of it.
cmake --preset windows -DLUMENPORT_X64_BUILD_DIR=
cmake --build --preset windows -j "$jobs"
# Wine tests share one wineserver; more parallel jobs than cores only queue.
run_ctest --preset windows -j "$jobs"

cmake --preset windows-x64
cmake --build --preset windows-x64 -j "$jobs"
run_ctest --preset windows-x64 -j "$jobs"
# The zip again, now with the 64-bit files beside the 32-bit ones, and its tests.
cmake --preset windows -DLUMENPORT_X64_BUILD_DIR=build/windows-x64
cmake --build --preset windows -j "$jobs"
run_ctest --preset windows -j "$jobs" -R '^release_'

# A sanitizer report fails the test that produced it (the test presets set the
# options: halt on the first report, UBSan with a stack trace).
for preset in native-asan native-tsan; do
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  run_ctest --preset "$preset" -j "$jobs"
done

bash scripts/fuzz.sh 5
bash scripts/soak.sh 30

# One closing line over every ctest run above (each of which also stops this
# script on a failure).
total=$(awk '/tests passed, 0 tests failed out of/ { sum += $NF } END { print sum + 0 }' "$summary")
echo "test-all: $total passed, 0 failed"

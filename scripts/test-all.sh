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

# Every step is a workflow preset (configure, build, test); each ctest run's
# closing count is kept for the summary at the end.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT

# native; the 32-bit build alone (the windows preset names no 64-bit tree); the
# 64-bit one; the 32-bit tree again with its zip holding the 64-bit files of the
# tree just built, and the zip's tests; then the native tests under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer (the
# test presets set the options: halt on the first report, UBSan with a stack
# trace, so a report fails the test that produced it).
for preset in native windows windows-x64 windows-zip native-asan native-tsan; do
  cmake --workflow --preset "$preset" | tee -a "$summary"
done

bash scripts/fuzz.sh 5
bash scripts/soak.sh 30

# One closing line over every ctest run above (each of which also stops this
# script on a failure).
total=$(awk '/tests passed, 0 tests failed out of/ { sum += $NF } END { print sum + 0 }' "$summary")
echo "test-all: $total passed, 0 failed"

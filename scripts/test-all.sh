#!/usr/bin/env bash
# Builds both targets and runs every test: the native build (unit tests, the
# emulated-controller tests, the shared object's exports) and the Windows build
# under Wine (unit tests, the DLL's tables, the DLL loaded by a host program).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)

cmake --preset native
cmake --build --preset native -j "$jobs"
ctest --preset native -j "$jobs"

cmake --preset windows
cmake --build --preset windows -j "$jobs"
# Wine tests share one wineserver; more parallel jobs than cores only queue.
ctest --preset windows -j "$jobs"

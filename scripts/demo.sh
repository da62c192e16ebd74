#!/usr/bin/env bash
# Builds lumenport.dll and shows what a game host sees when it loads it on this
# machine (no controller attached): a host program of ours loads the DLL under
# Wine, calls every export and prints the answers and the library's log lines.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset windows
cmake --build --preset windows -j "$(nproc)"

export WINEPREFIX="$PWD/build/windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
echo
echo "== lumenport.dll loaded by a host program under Wine =="
wine build/windows/tests/lumenport_host.exe build/windows/lumenport.dll

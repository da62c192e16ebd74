#!/usr/bin/env bash
# Builds lumenport.dll and shows what a game host sees when it loads it on this
# machine (no controller attached): a host program of ours loads the DLL under
# Wine, calls every export and prints the answers and the library's log lines.
#
# Then the whole chain natively, against the emulated controller: the controller
# plays a sweep (each slider cell, the test and service buttons, each air
# sensor); `lumenport-panel --check` checks the setup; liblumenport.so reads
# the controller over real libusb, and `lumenport-panel --host`, loading the library as a game's host does, prints what the game sees
# while it sends LED frames back down the wire.
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

cmake --preset windows
cmake --build --preset windows

# The build tree's own Wine prefix, the one its tests use, made for its
# architecture (cmake/WinePrefix.cmake).
. build/windows/wine-env.sh
cmake/wine-prefix.sh
echo
echo "== lumenport.dll loaded by a host program under Wine =="
wine build/windows/tests/lumenport_host.exe build/windows/lumenport.dll

# The emulated controller (tools/virtual-controller) is part of the native build.
cmake --preset native
cmake --build --preset native
serve="umockdev-wrapper build/native/tools/virtual-controller/virtual-controller --serve --step-ms 60"

echo
echo "== lumenport-panel --check against the emulated controller =="
echo "What a player runs while setting up: the controller, its driver, the keys,"
echo "the shared block, one line each."
echo
$serve -- build/native/lumenport-panel --check

echo
echo "== the emulated controller, liblumenport.so and lumenport-panel --host =="
echo "The controller sweeps across the 32 cells, the buttons and the sensors; the"
echo "panel shows what a game sees and lights the LEDs under the touched cells."
echo
$serve -- build/native/lumenport-panel --host --plain --seconds 3

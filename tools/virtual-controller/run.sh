#!/bin/sh
# Runs virtual-controller under umockdev's preload, which its emulated controller
# needs. Takes the binary from the native preset's build tree, or from
# $VIRTUAL_CONTROLLER. Arguments go to the program: [--step-ms N] [--quiet], or
# --serve ... -- COMMAND; --help says what each option takes.
here=$(cd "$(dirname "$0")" && pwd)
binary=${VIRTUAL_CONTROLLER:-$here/../../build/native/tools/virtual-controller/virtual-controller}
exec umockdev-wrapper "$binary" "$@"

// `lumenport-panel --test [DLL]`: a guided test of the controller without the
// game. It loads the library as --host does and leads the player through the
// buttons, the air sensors, the slider cells and the LEDs, then sums up what
// was not seen, stuck, noisy, failed or skipped.
#pragma once

namespace lumenport::panel {

// The test mode's synopsis (with its line feed) and usage lines.
extern const char TEST_SYNOPSIS[];
extern const char TEST_USAGE[];

// Runs the test with the arguments that follow `--test` (argv[first] on);
// returns the process's exit code: 0 when everything was seen (skipped steps
// do not fail), 1 when anything was not seen, stuck, noisy or failed, or the
// controller could not be opened, 2 for bad arguments.
int controller_test_main(int argc, char** argv, int first);

}  // namespace lumenport::panel

// `lumenport-panel --host [DLL]`: loads the library with the system's loader
// and drives it through its exports as a game's host does, showing what the
// game would see and sending LED patterns back to the controller.
#pragma once

namespace lumenport::panel {

// The host mode's synopsis ("lumenport-panel --host ...", with its line feed)
// and its usage lines, for the panel's usage text.
extern const char HOST_SYNOPSIS[];
extern const char HOST_USAGE[];

// Runs the host mode with the arguments that follow `--host` (argv[first] on);
// returns the process's exit code.
int host_main(int argc, char** argv, int first);

}  // namespace lumenport::panel

// `lumenport-panel --report FOLDER`: gathers what a report of a problem needs
// into one new folder, which the player zips and attaches: the setup check as
// JSON, the host's ini sections, the versions, a run of --host --plain with a
// time on every line, and a recording of the controller.
#pragma once

namespace lumenport::panel {

// The report mode's synopsis ("lumenport-panel --report ...", with its line
// feed) and its usage lines, for the panel's usage text.
extern const char REPORT_SYNOPSIS[];
extern const char REPORT_USAGE[];

// Runs the report mode with the arguments that follow `--report` (argv[first]
// on); returns the process's exit code.
int report_main(int argc, char** argv, int first);

}  // namespace lumenport::panel

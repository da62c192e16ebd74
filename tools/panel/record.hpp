// `lumenport-panel --record FILE [--seconds N]`: the controller's reports as
// the library reads them, each with its time, written to a new file in the
// recording format (tools/recording), which `virtual-controller --replay`
// plays back.
#pragma once

namespace lumenport::panel {

// The synopsis line ("lumenport-panel --record ...", with its line feed) and
// the usage lines, for the panel's usage text.
extern const char RECORD_SYNOPSIS[];
extern const char RECORD_USAGE[];

// Runs --record with the arguments that follow it (argv[first] on); returns
// the process's exit code: 0 for a whole recording, 1 when the controller
// could not be read or the file not written, 2 for a bad command line or a
// FILE that exists.
int record_main(int argc, char** argv, int first);

}  // namespace lumenport::panel

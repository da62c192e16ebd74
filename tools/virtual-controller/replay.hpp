// virtual-controller --replay FILE: a recording that lumenport-panel --record
// made (the format: tools/recording, docs/recording-format.md), played by the
// emulated controller at its recorded times, or late, never dropping a report.
#pragma once

#include <string>
#include <vector>

#include "result.hpp"
#include "virtual_controller.hpp"

namespace lumenport::virtual_controller {

// The reports of the recording at `path`, each with its gap from the one
// before (the first's from the start of the replay), or what is wrong with
// the file: "FILE, line N: ...". Only a regular file is read; the whole
// recording is checked before anything is played.
Result<std::vector<VirtualController::PlayedReport>, std::string> load_replay(const std::string& path);

// Plays `reports` on controller 0: each IN URB completes with the next one, no
// sooner than its gap after the one before; one that falls due while no read
// is in flight goes with the next read, and the gaps after it count from it.
// After the last one the controller goes on sending that report, once a
// millisecond, as a controller does while nothing changes; a recording of no
// reports leaves it silent.
void start_replay(VirtualController& controller, std::vector<VirtualController::PlayedReport> reports);

}  // namespace lumenport::virtual_controller

// lumenport-panel --check: tries the controller, the keyboard settings and the
// shared block one by one, the way the library uses them, and says in plain words
// what is wrong and what to do. The controller is released and closed before it
// returns.
#pragma once

#include <optional>
#include <string>

#include "backends/zidozuze_v1.hpp"
#include "panel.hpp"
#include "result.hpp"

namespace lumenport::panel {

// Prints one line for each check (or, in Form::Json, one object holding them
// all) and returns the exit code: 0 when every check passed, 1 otherwise.
int run_check(Form form);

// The controller the library would read, found, opened, configured and claimed
// by the check's own USB, Open and Configuration rows, for the panel's other
// modes that read it. The link goes before the context it was opened in.
struct CheckedController {
  std::optional<zidozuze_v1::UsbContext> usb;
  std::optional<zidozuze_v1::ControllerLink> link;
  zidozuze_v1::ControllerId id;
};

// The first of those rows that failed: its line ("Open: the controller is in use
// by another program (Busy)..."), what to do, and whether another program holds
// the controller (Busy or Access), which a running game does.
struct RowFailure {
  std::string line;
  std::string advice;
  bool in_use = false;
};

Result<CheckedController, RowFailure> claim_checked_controller();

// The Shared block row's words for whether a game with lumenport runs now, by
// the block's writer lock: "Shared block: a block exists now (...) and a game
// holds its writer lock: a game with lumenport is running".
std::string game_state();

}  // namespace lumenport::panel

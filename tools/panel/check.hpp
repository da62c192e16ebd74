// lumenport-panel --check: tries the controller, the keyboard settings and the
// shared block one by one, the way the library uses them, and says in plain words
// what is wrong and what to do. The controller is released and closed before it
// returns.
#pragma once

#include "panel.hpp"

namespace lumenport::panel {

// Prints one line for each check (or, in Form::Json, one object holding them
// all) and returns the exit code: 0 when every check passed, 1 otherwise.
int run_check(Form form);

}  // namespace lumenport::panel

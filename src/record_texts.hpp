// The texts of the library's log records that other programs look for: the
// panel reads the records of the library it loads, and the tests match them.
// A text ending in ": " is followed by the failure (see failure_text.hpp).
#pragma once

namespace lumenport::records {

inline constexpr char CONTROLLER_NOT_INITIALIZED[] = "Could not initialize controller: ";
// What follows CONTROLLER_NOT_INITIALIZED, quoted, when another
// process holds the input block's writer lock: that init opens no controller.
inline constexpr char INPUT_IN_USE[] = "Another game on this PC is using the controller input";
// What follows CONTROLLER_NOT_INITIALIZED, quoted, when the writer lock cannot
// be used: something stands at its name that is no lock file (a folder, a link,
// a file that cannot be opened or locked), or it cannot be made beside the
// block's file. The text goes on with the lock file's path, what is wrong and
// what to do; that init opens nothing.
inline constexpr char INPUT_LOCK_UNUSABLE[] = "The controller input's lock cannot be used: ";
inline constexpr char READ_FAILED[] = "Failed to read data from controller: ";
inline constexpr char CONNECTION_LOST[] = "Lost connection to controller: waiting for it to come back";
inline constexpr char RECONNECTED[] = "Reconnected to controller";
// Followed by where the silent controller and the one taken instead are
// ("the one at bus 1, port 1 was left for the one at bus 1, port 2").
inline constexpr char SWITCHED_FROM_SILENT[] = "Controller sent nothing for 2 s, switched to another one: ";

// The first time in a process that the host's slider callback took more of the
// slider thread's time than its raise allows (slider_budget.hpp): the callback's
// mean time a call, in whole microseconds, between the two texts.
inline constexpr char SLIDER_CALLBACK_SLOW[] = "Slider callback takes ";
inline constexpr char SLIDER_LOWERED[] = " us a call: the slider thread now runs at normal priority";

}  // namespace lumenport::records

// The library's logger: records filtered by target and level, one line each, to
// the debugger output and to standard output. Its parts are in log/: the filter,
// the line, the writer, the queue and the logger that joins them.
//
// A log site costs one comparison when its level is above log_max_level: use
// LUMENPORT_RECORD, whose message arguments are not even evaluated then (the
// environment variable LUMENPORT_LOG sets the filter).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "log/level.hpp"

namespace lumenport::log {

class Logger;

// The two environment variables: the filter's directive text, and the colour
// style ("auto", "always", "never"), which changes nothing in the output.
inline constexpr char FILTER_VARIABLE[] = "LUMENPORT_LOG";
inline constexpr char STYLE_VARIABLE[] = "LUMENPORT_LOG_STYLE";

// The process's logger. Constant-initialised (empty until the module attaches)
// and never torn down.
struct ProcessLogger {
  // 0 off, 1 error ... 5 trace: the highest level the installed filter can pass.
  // Written once while the module attaches, before any thread of the library exists.
  std::atomic<std::uint32_t> log_max_level{0};
  std::atomic<Logger*> logger{nullptr};
};

// Defined in logging.cpp. Inline access: every log site reads log_max_level, and
// a call per read is most of a filtered log site.
extern ProcessLogger the_process_logger;
inline ProcessLogger& process_logger() { return the_process_logger; }

// Reads the two variables, writes any warnings to standard error (without
// waiting on it: see LineQueue::submit_warning), installs the logger for the rest
// of the process and sets log_max_level. Called when the module attaches to the
// process; later calls do nothing.
void install_logger();

// Writes what the installed logger still holds, as the module detaches from the
// process. `process_ending`: the process is ending, and every other thread has
// been stopped (Windows); otherwise the writer thread still runs and is waited for
// as long as the output moves.
void write_out_queued_lines(bool process_ending);

// Waits until the installed logger's lines so far are written, for tools that
// position the cursor around a record.
void flush();

// Hands a record with the library's target to the installed logger, if any.
void record(std::uint32_t level, std::string_view message);
// The same with another target, for the tools built on the library.
void record(std::uint32_t level, std::string_view target, std::string_view message);

// The line the installed logger would write for a record, or null when there is
// no logger or its filter drops the record: for a tool that shows the line in a
// place of its own instead of having it written.
std::optional<std::string> line_if_passed(std::uint32_t level, std::string_view target, std::string_view message);

inline bool enabled(std::uint32_t level) {
  return level <= process_logger().log_max_level.load(std::memory_order_relaxed);
}

}  // namespace lumenport::log

// LUMENPORT_RECORD(level, message): the message expression is evaluated only
// when the level is at most log_max_level. A message that cannot be built (no
// memory) is lost; nothing is thrown at the log site.
#define LUMENPORT_RECORD(level, message)              \
  do {                                                \
    if (::lumenport::log::enabled(level)) {           \
      try {                                           \
        ::lumenport::log::record((level), (message)); \
      } catch (...) {                                 \
      }                                               \
    }                                                 \
  } while (false)

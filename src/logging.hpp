// The library's logger: records filtered by target and level, one line each, to
// the debugger output and to standard output.
//
// A log site costs one comparison when its level is above log_max_level: use
// LUMENPORT_LOG, whose message arguments are not even evaluated then.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io_context.hpp"
#include "log_output.hpp"
#include "utf8.hpp"

namespace lumenport::log {

enum Level : std::uint32_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr char TARGET[] = "lumenport";
inline constexpr char PANEL_TARGET[] = "lumenport-panel";
// The two environment variables: the filter's directive text, and the colour
// style ("auto", "always", "never"), which changes nothing in the output.
inline constexpr char FILTER_VARIABLE[] = "LUMENPORT_LOG";
inline constexpr char STYLE_VARIABLE[] = "LUMENPORT_LOG_STYLE";

// A directive passes records of targets that begin with `name` (every target
// when there is no name) up to `level`.
struct Directive {
  std::optional<std::string> name;
  std::uint32_t level;
  bool operator==(const Directive&) const = default;
};

struct Filter {
  // Ordered by name length once installed, shortest (nameless) first.
  std::vector<Directive> directives;
  std::optional<std::string> message_filter;

  // Replaces the directive with the same name in place, or appends it.
  void set(Directive directive);
  // Applies the text of the filter variable; each warning (without its line feed)
  // is appended to `warnings` for the caller to write to standard error.
  void apply(std::string_view text, std::vector<std::string>& warnings);
  // Orders the directives by name length, keeping the order of equal lengths.
  void sort();
  std::uint32_t max_level() const;
  bool passes(std::uint32_t level, std::string_view target, std::string_view message) const;
};

enum class Style : std::uint8_t { Auto, Always, Never };
Style parse_style(std::string_view text);

// The filter as installed for these variable values (null: unset), with the
// defaults: nameless at error, "lumenport-panel" at info.
Filter build_filter(const char* filter_text, std::vector<std::string>& warnings);

// "LEVEL target -> message\n".
std::string format_line(std::uint32_t level, std::string_view target, std::string_view message);
// `text` between double quotes, escaped as a string literal: \\ \" \0 \t \n \r,
// other non-printable characters as \u{hex}.
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);
// The UTF-8 bytes of one code point (at most U+10FFFF).
using lumenport::append_utf8;

class Logger {
 public:
  // How long flush waits for an output that takes nothing before it gives up.
  static constexpr std::uint32_t FLUSH_STALL_MS = 250;

  explicit Logger(Filter filter) : filter_(std::move(filter)) {}
  // Filters and formats one record and queues its line for the writer thread; never
  // waits on the output. Errors are ignored: the record is lost and the next one
  // is written normally.
  void log(std::uint32_t level, std::string_view target, std::string_view message);
  // Waits until the lines logged so far are written (see LineQueue::flush).
  bool flush(std::uint32_t stall_ms = FLUSH_STALL_MS) { return output_.flush(stall_ms); }
  const Filter& filter() const { return filter_; }
  LineQueue& output() { return output_; }

 private:
  Filter filter_;
  LineQueue output_;
};

// Reads the two variables, writes any warnings to standard error (without
// waiting on it: see LineQueue::submit_warning), installs the logger for the rest
// of the process and sets log_max_level. Called when the module attaches to the
// process; later calls do nothing.
void install_logger();

// Writes what the installed logger still holds as the module detaches from the
// process. `process_ending`: the process is ending, and every other thread has
// been stopped (Windows); otherwise the writer thread still runs and is waited for
// as long as the output moves.
void on_process_detach(bool process_ending);

// Waits until the installed logger's lines so far are written, for tools that
// position the cursor around a record.
void flush();

// Hands a record with the library's target to the installed logger, if any.
void record(std::uint32_t level, std::string_view message);
// The same with another target, for the tools built on the library.
void record(std::uint32_t level, std::string_view target, std::string_view message);

inline bool enabled(std::uint32_t level) {
  return level <= io_context().log_max_level.load(std::memory_order_relaxed);
}

}  // namespace lumenport::log

// LUMENPORT_LOG(level, message): the message expression is evaluated only when the
// level is at most log_max_level. A message that cannot be built (no memory) is
// lost; nothing is thrown at the log site.
#define LUMENPORT_LOG(level, message)                  \
  do {                                                 \
    if (::lumenport::log::enabled(level)) {            \
      try {                                            \
        ::lumenport::log::record((level), (message));  \
      } catch (...) {                                  \
      }                                                \
    }                                                  \
  } while (false)

// Where finished lines go: the debugger output and standard output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform.hpp"

namespace lumenport::log {

// Writes to the debugger output and to standard output (through its line buffer).
// No state of its own beyond standard output's buffer, which every writer of the
// process shares.
class LogWriter {
 public:
  // Bytes taken by standard output, or -1: to_debugger, then to_standard_output.
  std::int64_t write(const char* bytes, std::size_t size);
  // The two halves of write. The debugger takes zero-terminated text, so bytes
  // with a zero in them skip it.
  static void to_debugger(const char* bytes, std::size_t size);
  // With Wait::Never, what the buffer holds goes first, and what the output has
  // no room for is not taken.
  static std::int64_t to_standard_output(const char* bytes, std::size_t size,
                                         platform::Wait wait = platform::Wait::AsNeeded);
  bool flush();
  // Repeats write until everything is taken; a write that takes nothing fails.
  bool write_all(const char* bytes, std::size_t size);
  // Whether standard output's buffer is free now. At process exit, where the other
  // threads have been stopped wherever they were, a taken buffer belongs to a
  // thread that will never let it go.
  static bool standard_output_free();
};

}  // namespace lumenport::log

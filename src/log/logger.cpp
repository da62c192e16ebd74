#include "log/logger.hpp"

#include "log/line.hpp"

namespace lumenport::log {

void Logger::log(std::uint32_t level, std::string_view target, std::string_view message) {
  if (!filter_.passes(level, target, message)) return;
  // A line that cannot be built (no memory) is lost; nothing of it reaches the
  // caller.
  try {
    output_.submit(format_line(level, target, message), level);
  } catch (...) {
  }
}

}  // namespace lumenport::log

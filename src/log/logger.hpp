// A logger: a filter in front of a queue of finished lines.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "log/filter.hpp"
#include "log/writer_thread.hpp"

namespace lumenport::log {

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

}  // namespace lumenport::log

#include "log/queue.hpp"

#include <utility>

#include "log/level.hpp"
#include "log/line.hpp"

namespace lumenport::log {

std::string dropped_message(std::uint64_t count) {
  return "Dropped " + std::to_string(count) + " log records: the log output was not taking them";
}

std::string LineRing::dropped_line(std::uint64_t count, std::uint32_t level) noexcept {
  try {
    return format_line(level, TARGET, dropped_message(count));
  } catch (...) {
    return std::string();
  }
}

void LineRing::push(std::string&& line, Stream stream) noexcept {
  Entry& entry = ring_[(head_ + count_) % CAPACITY];
  entry.line = std::move(line);
  entry.stream = stream;
  entry.dropped_before = pending_dropped_;
  entry.dropped_level = pending_dropped_level_;
  pending_dropped_ = 0;
  pending_dropped_level_ = 0;
  ++count_;
  ++accepted_;
}

void LineRing::drop(std::uint32_t level) noexcept {
  ++pending_dropped_;
  ++dropped_total_;
  if (pending_dropped_level_ == 0 || level < pending_dropped_level_) pending_dropped_level_ = level;
}

std::size_t LineRing::take(std::size_t max_entries, Line* out, std::size_t& entries) noexcept {
  const std::size_t taken = count_ < max_entries ? count_ : max_entries;
  std::size_t lines = 0;
  for (std::size_t i = 0; i < taken; ++i) {
    Entry& entry = ring_[(head_ + i) % CAPACITY];
    if (entry.dropped_before > 0) {
      out[lines].text = dropped_line(entry.dropped_before, entry.dropped_level);
      out[lines++].stream = Stream::Output;
    }
    out[lines].text.swap(entry.line);
    out[lines++].stream = entry.stream;
    entry.line.clear();
  }
  head_ = (head_ + taken) % CAPACITY;
  count_ -= taken;
  // Drops after the last queued line: their record follows the batch.
  if (count_ == 0 && pending_dropped_ > 0) {
    out[lines].text = dropped_line(pending_dropped_, pending_dropped_level_);
    out[lines++].stream = Stream::Output;
    pending_dropped_ = 0;
    pending_dropped_level_ = 0;
  }
  entries = taken;
  return lines;
}

}  // namespace lumenport::log

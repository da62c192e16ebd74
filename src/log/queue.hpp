// The logger's bounded queue of whole lines and its count of the lines that found
// no room. It takes no lock and starts no thread: the writer thread's LineQueue
// (writer_thread.hpp) holds it under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "log/stream_sink.hpp"

namespace lumenport::log {

// The message of the record that stands for `count` records that found the queue
// full: "Dropped 12 log records: the log output was not taking them".
std::string dropped_message(std::uint64_t count);

// One line on its way to its sinks.
struct Line {
  std::string text;
  Stream stream = Stream::Output;
};

// CAPACITY lines in order. A line that finds no room is counted instead, with
// the most severe of the counted lines' levels; the count is written as one record
// where the lines would have been: before the next line that got in, or after
// the last one once the queue is empty.
class LineRing {
 public:
  static constexpr std::size_t CAPACITY = 256;

  bool full() const noexcept { return count_ == CAPACITY; }
  // No line queued (drops may still wait for their record).
  bool empty() const noexcept { return count_ == 0; }
  // Drops not yet attached to a queued line.
  bool has_pending_drops() const noexcept { return pending_dropped_ > 0; }
  // Nothing to write: no line queued and no drops waiting for their record.
  bool idle() const noexcept { return count_ == 0 && pending_dropped_ == 0; }

  // Queues the line; there must be room.
  void push(std::string&& line, Stream stream) noexcept;
  // Counts a line of `level` that found no room.
  void drop(std::uint32_t level) noexcept;
  // Moves up to `max_entries` queued lines into `out`, each after the dropped-count
  // record of the drops just before it, then, once the queue is empty, the record
  // of the drops after the last one. `out` has room for 2 * max_entries + 1 lines.
  // Returns the lines put into `out`; `entries` is set to the queued lines taken.
  std::size_t take(std::size_t max_entries, Line* out, std::size_t& entries) noexcept;

  // Lines taken into the queue, and lines dropped, since it was made.
  std::uint64_t accepted() const noexcept { return accepted_; }
  std::uint64_t dropped_total() const noexcept { return dropped_total_; }

 private:
  struct Entry {
    std::string line;
    Stream stream = Stream::Output;
    // Lines dropped just before this one, and the most severe of their levels.
    std::uint64_t dropped_before = 0;
    std::uint32_t dropped_level = 0;
  };

  // The dropped-count record's line, or nothing without memory.
  static std::string dropped_line(std::uint64_t count, std::uint32_t level) noexcept;

  Entry ring_[CAPACITY];
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::uint64_t pending_dropped_ = 0;
  std::uint32_t pending_dropped_level_ = 0;
  std::uint64_t dropped_total_ = 0;
  std::uint64_t accepted_ = 0;
};

}  // namespace lumenport::log

// Where the logger's lines go: LogWriter writes them to the debugger output and to
// standard output, and LineQueue hands them to a writer thread of the library's
// own, so that no log site ever waits on an output that does not move (a pipe that
// nobody reads, a debugger that stopped taking output).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform.hpp"

namespace lumenport::log {

// Writes to the debugger output and to standard output (through its line buffer).
// No state of its own beyond standard output's buffer.
class LogWriter {
 public:
  // Bytes taken by standard output, or -1.
  std::int64_t write(const char* bytes, std::size_t size);
  bool flush();
  // Repeats write until everything is taken; a write that takes nothing fails.
  bool write_all(const char* bytes, std::size_t size);
  // Whether standard output's buffer is free now. At process exit, where the other
  // threads have been stopped wherever they were, a taken buffer belongs to a
  // thread that will never let it go.
  static bool standard_output_free();
};

// The message of the record that stands for `count` records that found the queue
// full: "Dropped 12 log records: the log output was not taking them".
std::string dropped_message(std::uint64_t count);

// A bounded queue of whole lines, drained in order by one writer thread through a
// LogWriter. The writer is started by the first line (never while the module is
// attaching), with a stack of WRITER_STACK_SIZE.
//
// submit never waits on the output. When the queue is full it waits, for at most
// ROOM_WAIT_MS, for the writer to make room, but only while the writer is moving;
// once a wait found no room, lines are dropped at once until the writer completes
// its next write. Dropped lines are counted, and the writer writes one record with
// that count (at the most severe level of the dropped lines) where they would have
// been: before the next line that got into the queue, or on its own once the queue
// is empty. Written lines keep their bytes and their order.
class LineQueue {
 public:
  static constexpr std::size_t CAPACITY = 256;
  static constexpr std::uint32_t ROOM_WAIT_MS = 10;
  // Lines the writer takes from the queue at once.
  static constexpr std::size_t BATCH = 32;
  static constexpr std::size_t WRITER_STACK_SIZE = 256 * 1024;

  LineQueue() = default;
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;
  // Writes what is queued (while the output moves) and ends the writer thread.
  ~LineQueue();

  // Takes one whole line of a record of `level`. Without a writer thread (it could
  // not be started) the line is written here, as a LogWriter would.
  void submit(std::string&& line, std::uint32_t level) noexcept;

  // Waits until everything submitted before the call is written, or until the
  // writer has completed no write for `stall_ms`. True when everything was written.
  bool flush(std::uint32_t stall_ms) noexcept;

  // For the end of a process in which the writer thread has been stopped already
  // (Windows stops every other thread before it tells the module that the process
  // detaches): writes what is queued from the calling thread. Does nothing if the
  // writer was stopped inside a write (the output was not moving, and the write's
  // state is unknown) or if a lock it needs was left taken by a stopped thread.
  void write_out_here() noexcept;

  // Lines dropped since the queue was made, for tests and tools.
  std::uint64_t dropped_total() const noexcept;

 private:
  struct Entry {
    std::string line;
    // Lines dropped just before this one, and the most severe of their levels.
    std::uint64_t dropped_before = 0;
    std::uint32_t dropped_level = 0;
  };
  enum class WriterState : std::uint8_t { NotStarted, Running, Unavailable, Stopping };

  static void writer_body(void* self);
  void run_writer() noexcept;
  // Writes the dropped-count record, then the line (either may be absent).
  void write_entry(std::uint64_t dropped, std::uint32_t dropped_level, const std::string* line) noexcept;
  // Under lock_: starts the writer thread if it has not been tried yet.
  void start_writer_locked() noexcept;

  mutable platform::Lock lock_;
  platform::Condition work_;      // the writer waits for lines
  platform::Condition progress_;  // submitters and flushers wait for completed writes
  Entry ring_[CAPACITY];
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  // Drops not yet attached to a queued line.
  std::uint64_t pending_dropped_ = 0;
  std::uint32_t pending_dropped_level_ = 0;
  std::uint64_t dropped_total_ = 0;
  // Lines taken into the queue, and entries the writer has finished (written or
  // failed): flush waits for the second to reach the first.
  std::uint64_t accepted_ = 0;
  std::uint64_t completed_ = 0;
  // Completed writes of any kind, dropped-count records included.
  std::uint64_t progress_count_ = 0;
  bool writing_ = false;
  bool writer_waiting_ = false;
  // Threads waiting on progress_.
  std::uint32_t waiters_ = 0;
  // A submitter waited for room in vain; cleared by the next completed write.
  bool stalled_ = false;
  WriterState state_ = WriterState::NotStarted;
  platform::Thread* thread_ = nullptr;
  // Whole lines of direct writes (no writer thread) do not interleave.
  platform::Lock direct_lock_;
  LogWriter writer_;
};

}  // namespace lumenport::log

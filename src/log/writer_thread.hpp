// The logger's queue with the writer thread that drains it into the sinks:
// whole lines handed to a thread of the library's own, so that no log site ever
// waits on an output that does not move (a pipe that nobody reads, a debugger
// that stopped taking output), and the end-of-process writing of what it left.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "log/queue.hpp"
#include "log/stream_sink.hpp"
#include "platform.hpp"

namespace lumenport::log {

// A bounded queue of whole lines (a LineRing), drained in order by one writer
// thread into the sinks. The writer is started by the first line, with a stack
// of WRITER_STACK_SIZE. Lines go to standard output (and the debugger) or, for
// the installation's warnings, to standard error alone.
//
// submit never waits on the output. When the queue is full it waits, for at most
// ROOM_WAIT_MS, for the writer to make room, but only while the writer is moving;
// once a wait found no room, lines are dropped at once until the writer completes
// its next write. Dropped lines are counted, and the writer writes one record with
// that count (at the most severe level of the dropped lines) where they would have
// been: before the next line that got into the queue, or on its own once the queue
// is empty. Written lines keep their bytes and their order.
//
// Without a writer thread (it could not be started) lines are queued all the
// same, without a wait for room, and each submit and flush writes, on its own
// thread, what the stream takes without waiting; the rest waits in the queue for
// a later call, and at the end for write_out_here. The debugger, whose output may
// wait, gets none of them then.
class LineQueue {
 public:
  static constexpr std::size_t CAPACITY = LineRing::CAPACITY;
  static constexpr std::uint32_t ROOM_WAIT_MS = 10;
  // Lines the writer takes from the queue at once.
  static constexpr std::size_t BATCH = 32;
  // At process exit, a write to an output (or the debugger) that had lasted longer
  // than this when the writer was stopped counts as waiting on an output that does
  // not move.
  static constexpr std::uint32_t STUCK_MS = 100;

  using Stream = log::Stream;
  static constexpr std::size_t WRITER_STACK_SIZE = 256 * 1024;

  LineQueue() = default;
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;
  // Writes what is queued (while the output moves) and ends the writer thread;
  // without a writer, writes what the stream takes without waiting.
  ~LineQueue();

  // Takes one whole line of a record of `level`.
  void submit(std::string&& line, std::uint32_t level) noexcept;

  // Takes a whole line for standard error while the module attaches, where nothing
  // may wait on an output (Windows holds the loader lock). The line is written at
  // once if standard error takes it without waiting; otherwise what is left is
  // queued, the writer thread is started to write it (it runs once the load is
  // over), and without a writer it waits in the queue as a submitted line does. A
  // full queue drops it, counted as for submit, with no wait for room.
  void submit_warning(std::string&& line) noexcept;

  // Waits until everything submitted before the call is written, or until the
  // writer has completed no write for `stall_ms`. True when everything was written.
  // Without a writer it waits for nothing: see the class comment.
  bool flush(std::uint32_t stall_ms) noexcept;

  // For the end of a process in which the writer thread has been stopped already
  // (Windows stops every other thread before it tells the module that the process
  // detaches): writes, from the calling thread, what the writer had not written
  // yet, then what is queued. The line the writer was on goes on from the first
  // byte its output had not confirmed: a thread stopped inside its write may or
  // may not have got the bytes through (Wine mostly stops it before they go), so
  // a line written at the very moment the process ends can come out twice.
  //
  // Nothing here waits on an output, or the process would never end: every write
  // is a Wait::Never one, and the first line an output has no room for ends the
  // writing, so that a full pipe nobody reads loses the lines still queued (and
  // where the system cannot tell whether a pipe has room, they are lost as well).
  // An output that fails loses only the line it failed. Writes nothing if the
  // writer was stopped inside a write to its output that had lasted longer than
  // STUCK_MS (the output was not moving), or if a stopped thread left the queue's
  // lock taken. A debugger that took longer than
  // STUCK_MS for a line (it was not taking output) is left out for the rest.
  void write_out_here() noexcept;

  // Lines dropped since the queue was made, for tests and tools.
  std::uint64_t dropped_total() const noexcept;

 private:
  enum class WriterState : std::uint8_t { NotStarted, Running, Unavailable, Stopping };

  // Where the writer is within the line it is writing: the debugger, or the
  // line's stream.
  enum class Stage : std::uint8_t { Debugger, Stream };
  // Lines the writer takes at once: each entry's dropped-count record and line,
  // and a record for drops after the last entry.
  static constexpr std::size_t IN_FLIGHT = 2 * BATCH + 1;

  static void writer_body(void* self);
  void run_writer() noexcept;
  // Under lock_: moves up to BATCH entries (and their dropped-count records) into
  // in_flight_ and begins its first line.
  void take_batch_locked() noexcept;
  // Makes in_flight_[index] the line being written, from its start.
  void begin_line(std::size_t index) noexcept;
  // Under lock_: waits once for a completed write (or a spurious wake), unless the
  // deadline (platform::monotonic_ns) has passed; false then.
  bool wait_for_progress_locked(std::uint64_t deadline_ns) noexcept;
  // Under lock_ (in `guard`, which it may release): queues the line, or counts it
  // as dropped when the queue is full (after waiting for room, if `may_wait`).
  void enqueue_locked(std::unique_lock<platform::Lock>& guard, std::string&& line, std::uint32_t level,
                      Stream stream, bool may_wait) noexcept;
  // The line being written, on from where stage_ and line_done_ say: to the
  // debugger (standard output's lines) unless that is done, then the rest to its
  // stream, keeping stage_ and line_done_ up to date. False when the stream took
  // no more than part of it without an error (it had no room): the line stays the
  // one being written. The writer passes no `debugger`; the other callers pass
  // their flag, which leaves the debugger out while clear and is cleared when the
  // debugger takes longer than STUCK_MS.
  bool write_line(const Line& line, platform::Wait wait, bool* debugger = nullptr) noexcept;
  // The stream's part of a line, from byte line_done_ on. False as for write_line.
  bool line_to_stream(const Line& line, platform::Wait wait) noexcept;
  // Under lock_, on the calling thread and without waiting: the rest of the batch
  // in flight, then what is queued, until a stream has no room for a line (which
  // stays the one being written, for the next call). True when all is written.
  bool write_here_locked(bool* debugger) noexcept;
  // Under lock_: starts the writer thread if it has not been tried yet.
  void start_writer_locked() noexcept;

  mutable platform::Lock lock_;
  platform::Condition work_;      // the writer waits for lines
  platform::Condition progress_;  // submitters and flushers wait for completed writes
  LineRing ring_;
  // The batch being written. Members rather than the writer's own stack, so that
  // at process exit what a stopped writer had not written yet can still be.
  Line in_flight_[IN_FLIGHT];
  std::size_t in_flight_count_ = 0;
  // Queue entries the batch in flight stands for.
  std::size_t in_flight_entries_ = 0;
  // Written by the writer alone, read by write_out_here once it has been stopped;
  // atomic so that each step is in memory the moment it is made, not later.
  std::atomic<std::size_t> in_flight_next_{0};
  std::atomic<Stage> stage_{Stage::Debugger};
  // Bytes of the current line that its stream has taken.
  std::atomic<std::size_t> line_done_{0};
  // When the current stage began (platform::monotonic_ns).
  std::atomic<std::uint64_t> stage_started_ns_{0};
  // Entries the writer has finished (written or failed): flush waits for them to
  // reach the lines the ring accepted.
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
};

}  // namespace lumenport::log

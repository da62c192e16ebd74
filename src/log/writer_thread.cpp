#include "log/writer_thread.hpp"

#include <mutex>
#include <utility>

#include "log/debugger_sink.hpp"
#include "log/level.hpp"

namespace lumenport::log {

namespace {

// Times are platform::monotonic_ns() readings.
constexpr std::uint64_t NS_PER_MS = 1000000;

// A wait's length in whole milliseconds, rounded up so that it never ends before
// the deadline, and at least 1.
std::uint32_t wait_milliseconds(std::uint64_t rest_ns) {
  const std::uint64_t ms = (rest_ns + NS_PER_MS - 1) / NS_PER_MS;
  return ms < 1 ? 1u : static_cast<std::uint32_t>(ms);
}

// The deadline `milliseconds` from now.
std::uint64_t deadline_after(std::uint32_t milliseconds) {
  return platform::monotonic_ns() + milliseconds * NS_PER_MS;
}

// Whether a write that began at `started` has lasted longer than STUCK_MS. A
// start that another thread read off the clock a moment after this one's now
// has lasted no time at all.
bool lasted_too_long(std::uint64_t started) {
  const std::uint64_t now = platform::monotonic_ns();
  return now > started && now - started > LineQueue::STUCK_MS * NS_PER_MS;
}

}  // namespace

LineQueue::~LineQueue() {
  platform::Thread* thread = nullptr;
  {
    std::lock_guard<platform::Lock> guard(lock_);
    if (state_ == WriterState::Unavailable) {
      bool debugger = false;
      (void)write_here_locked(&debugger);
    }
    if (state_ == WriterState::Running) {
      state_ = WriterState::Stopping;
      thread = thread_;
      thread_ = nullptr;
    }
  }
  if (thread == nullptr) return;
  work_.notify_all();
  // The writer finishes the queue first; only a queue that is destroyed while its
  // output is stuck waits here for the output.
  (void)platform::join_thread(thread);
}

void LineQueue::start_writer_locked() noexcept {
  if (state_ != WriterState::NotStarted) return;
  thread_ = platform::start_thread(&LineQueue::writer_body, this, WRITER_STACK_SIZE);
  state_ = thread_ != nullptr ? WriterState::Running : WriterState::Unavailable;
}

bool LineQueue::wait_for_progress_locked(std::uint64_t deadline_ns) noexcept {
  const std::uint64_t now = platform::monotonic_ns();
  if (now >= deadline_ns) return false;
  ++waiters_;
  progress_.wait_for(lock_, wait_milliseconds(deadline_ns - now));
  --waiters_;
  return true;
}

void LineQueue::enqueue_locked(std::unique_lock<platform::Lock>& guard, std::string&& line, std::uint32_t level,
                               Stream stream, bool may_wait) noexcept {
  // Room comes when the writer takes its next batch, which an output that moves
  // gives within a moment.
  if (may_wait && ring_.full() && !stalled_) {
    const std::uint64_t deadline = deadline_after(ROOM_WAIT_MS);
    while (ring_.full() && !stalled_) {
      if (!wait_for_progress_locked(deadline)) stalled_ = true;
    }
  }
  if (ring_.full()) {
    ring_.drop(level);
    return;
  }
  ring_.push(std::move(line), stream);
  const bool wake = writer_waiting_;
  guard.unlock();
  if (wake) work_.notify_all();
}

void LineQueue::submit(std::string&& line, std::uint32_t level) noexcept {
  std::unique_lock<platform::Lock> guard(lock_);
  start_writer_locked();
  const bool writer = state_ != WriterState::Unavailable;
  enqueue_locked(guard, std::move(line), level, Stream::Output, writer);
  if (writer) return;
  // No writer thread: what the stream takes at once goes out here, in order.
  if (!guard.owns_lock()) guard.lock();
  bool debugger = false;
  (void)write_here_locked(&debugger);
}

void LineQueue::submit_warning(std::string&& line) noexcept {
  std::unique_lock<platform::Lock> guard(lock_);
  // Only while nothing is queued or being written, so that warnings keep their order.
  if (ring_.empty() && !writing_) {
    std::size_t done = 0;
    while (done < line.size()) {
      const std::int64_t taken = to_stream(Stream::Error, line.data() + done, line.size() - done, platform::Wait::Never);
      if (taken <= 0) break;
      done += static_cast<std::size_t>(taken);
    }
    if (done == line.size()) return;
    line.erase(0, done);
  }
  start_writer_locked();
  // Without a writer the line waits all the same, for the next submit or flush,
  // or for write_out_here as the process ends.
  enqueue_locked(guard, std::move(line), Warn, Stream::Error, false);
}

void LineQueue::writer_body(void* self) { static_cast<LineQueue*>(self)->run_writer(); }

bool LineQueue::write_line(const Line& line, platform::Wait wait, bool* debugger) noexcept {
  if (stage_.load(std::memory_order_relaxed) == Stage::Debugger) {
    // Without memory for the debugger's copy the line still goes to its stream.
    const std::uint64_t started = platform::monotonic_ns();
    stage_started_ns_.store(started, std::memory_order_relaxed);
    if (line.stream == Stream::Output && !line.text.empty() && (debugger == nullptr || *debugger)) {
      try {
        to_debugger(line.text.data(), line.text.size());
      } catch (...) {
      }
      if (debugger != nullptr && lasted_too_long(started)) *debugger = false;
    }
  }
  return line_to_stream(line, wait);
}

bool LineQueue::line_to_stream(const Line& line, platform::Wait wait) noexcept {
  stage_started_ns_.store(platform::monotonic_ns(), std::memory_order_relaxed);
  stage_.store(Stage::Stream, std::memory_order_relaxed);
  const char* const text = line.text.data();
  const std::size_t size = line.text.size();
  std::size_t done = line_done_.load(std::memory_order_relaxed);
  while (done < size) {
    const std::int64_t taken = to_stream(line.stream, text + done, size - done, wait);
    // A failing output loses this line; the next one is written normally.
    if (taken < 0) return true;
    if (taken == 0) return false;
    done += static_cast<std::size_t>(taken);
    line_done_.store(done, std::memory_order_relaxed);
  }
  return true;
}

void LineQueue::begin_line(std::size_t index) noexcept {
  stage_.store(Stage::Debugger, std::memory_order_relaxed);
  line_done_.store(0, std::memory_order_relaxed);
  // Released after the two above, so that a writer stopped anywhere never pairs
  // a line with the progress of the one before.
  in_flight_next_.store(index, std::memory_order_release);
}

bool LineQueue::write_here_locked(bool* debugger) noexcept {
  for (;;) {
    if (writing_) {
      for (std::size_t i = in_flight_next_.load(std::memory_order_acquire); i < in_flight_count_; ++i) {
        if (i != in_flight_next_.load(std::memory_order_relaxed)) begin_line(i);
        if (!write_line(in_flight_[i], platform::Wait::Never, debugger)) return false;
        in_flight_[i].text.clear();
      }
      writing_ = false;
      in_flight_count_ = 0;
      completed_ += in_flight_entries_;
      ++progress_count_;
    }
    if (ring_.idle()) return true;
    take_batch_locked();
    writing_ = true;
  }
}

void LineQueue::take_batch_locked() noexcept {
  in_flight_count_ = ring_.take(BATCH, in_flight_, in_flight_entries_);
  begin_line(0);
}

void LineQueue::run_writer() noexcept {
  // Takes up to a batch of lines at once, so that the queue has room again while
  // they are written, and submitters meet the lock once per batch. The batch is
  // small enough that room comes often even from a slow output.
  std::unique_lock<platform::Lock> guard(lock_);
  for (;;) {
    while (ring_.idle() && state_ != WriterState::Stopping) {
      writer_waiting_ = true;
      work_.wait(lock_);
      writer_waiting_ = false;
    }
    if (ring_.idle()) return;  // stopping, and nothing is left

    take_batch_locked();
    const std::size_t lines = in_flight_count_;
    writing_ = true;
    ++progress_count_;  // room
    if (waiters_ > 0) progress_.notify_all();
    guard.unlock();

    for (std::size_t i = 0; i < lines; ++i) {
      if (i > 0) begin_line(i);
      (void)write_line(in_flight_[i], platform::Wait::AsNeeded);
      in_flight_[i].text.clear();
    }

    guard.lock();
    writing_ = false;
    in_flight_count_ = 0;
    completed_ += in_flight_entries_;
    ++progress_count_;
    stalled_ = false;
    if (waiters_ > 0) progress_.notify_all();
  }
}

bool LineQueue::flush(std::uint32_t stall_ms) noexcept {
  std::unique_lock<platform::Lock> guard(lock_);
  if (state_ == WriterState::Unavailable) {
    bool debugger = false;
    return write_here_locked(&debugger);
  }
  const std::uint64_t target = ring_.accepted();
  // Drops count as written once their record is.
  auto done = [&] { return completed_ >= target && !ring_.has_pending_drops() && !writing_; };
  while (!done()) {
    const std::uint64_t before = progress_count_;
    const std::uint64_t deadline = deadline_after(stall_ms);
    while (!done() && progress_count_ == before) {
      if (!wait_for_progress_locked(deadline)) return false;
    }
  }
  return true;
}

void LineQueue::write_out_here() noexcept {
  if (!lock_.try_lock()) return;
  std::unique_lock<platform::Lock> guard(lock_, std::adopt_lock);
  // Without a writer thread the debugger has had none of the lines.
  bool debugger = state_ != WriterState::Unavailable;
  // Nothing else runs any more: go on where the writer stopped, in order. Without
  // a writer thread the line in flight is simply one the stream had no room for.
  if (writing_ && state_ != WriterState::Unavailable) {
    const bool stuck = lasted_too_long(stage_started_ns_.load(std::memory_order_relaxed));
    if (stage_.load(std::memory_order_relaxed) == Stage::Stream) {
      // Stopped while the line's output took it. A write that had waited longer
      // than STUCK_MS waited on an output that does not move, and so would every
      // later one: nothing more is written then. Otherwise the line goes on from
      // the first byte the output had not confirmed (see the header).
      if (stuck) return;
    } else {
      // Stopped while the debugger took a line (or just before): the line still
      // needs its stream, and a debugger that had held it that long takes no more.
      debugger = !stuck;
      stage_.store(Stage::Stream, std::memory_order_relaxed);
    }
  }
  (void)write_here_locked(&debugger);
}

std::uint64_t LineQueue::dropped_total() const noexcept {
  std::lock_guard<platform::Lock> guard(lock_);
  return ring_.dropped_total();
}

}  // namespace lumenport::log

#include "log_output.hpp"

#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "logging.hpp"

namespace lumenport::log {

namespace {

// A wait's length in whole milliseconds, rounded up so that it never ends before
// the deadline, and at least 1.
std::uint32_t wait_milliseconds(std::chrono::steady_clock::duration rest) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(rest).count();
  return ms < 1 ? 1u : static_cast<std::uint32_t>(ms);
}

}  // namespace

// ---- standard output --------------------------------------------------------

namespace {

// Standard output's line buffer, shared by every writer in the process. Allocated
// once and never freed, so that a record written while the process exits does not
// meet a destroyed buffer.
struct StandardOutput {
  platform::Lock lock;
  std::string pending;  // never holds a line feed once a write has returned
};

StandardOutput& standard_output() {
  static StandardOutput* const instance = new StandardOutput;
  return *instance;
}

// Writes out the whole buffer; what could not be written stays buffered.
bool flush_pending(StandardOutput& out) {
  std::size_t done = 0;
  bool ok = true;
  while (done < out.pending.size()) {
    std::int64_t taken = platform::write_standard_output(out.pending.data() + done, out.pending.size() - done);
    if (taken <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(taken);
  }
  out.pending.erase(0, done);
  return ok;
}

}  // namespace

std::int64_t LogWriter::write(const char* bytes, std::size_t size) {
  // The debugger takes zero-terminated text, so bytes with a zero in them would
  // arrive cut short: such a write skips it.
  if (std::memchr(bytes, 0, size) == nullptr) {
    std::string terminated(bytes, size);
    platform::debug_output(terminated.c_str());
  }

  StandardOutput& out = standard_output();
  std::lock_guard<platform::Lock> guard(out.lock);
  std::string_view text(bytes, size);
  std::size_t last_feed = text.rfind('\n');
  if (last_feed == std::string_view::npos) {
    out.pending.append(bytes, size);
    return static_cast<std::int64_t>(size);
  }
  if (!flush_pending(out)) return -1;
  std::size_t lines = last_feed + 1;
  std::int64_t taken = platform::write_standard_output(bytes, lines);
  if (taken < 0) return -1;
  if (static_cast<std::size_t>(taken) < lines) return taken;
  out.pending.append(bytes + lines, size - lines);
  return static_cast<std::int64_t>(size);
}

bool LogWriter::flush() {
  StandardOutput& out = standard_output();
  std::lock_guard<platform::Lock> guard(out.lock);
  return flush_pending(out);
}

bool LogWriter::write_all(const char* bytes, std::size_t size) {
  while (size > 0) {
    std::int64_t taken = write(bytes, size);
    if (taken <= 0) return false;
    bytes += taken;
    size -= static_cast<std::size_t>(taken);
  }
  return true;
}

bool LogWriter::standard_output_free() {
  StandardOutput& out = standard_output();
  if (!out.lock.try_lock()) return false;
  out.lock.unlock();
  return true;
}

// ---- line queue ---------------------------------------------------------------

std::string dropped_message(std::uint64_t count) {
  return "Dropped " + std::to_string(count) + " log records: the log output was not taking them";
}

LineQueue::~LineQueue() {
  platform::Thread* thread = nullptr;
  {
    std::lock_guard<platform::Lock> guard(lock_);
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

void LineQueue::submit(std::string&& line, std::uint32_t level) noexcept {
  {
    std::unique_lock<platform::Lock> guard(lock_);
    start_writer_locked();
    if (state_ == WriterState::Running || state_ == WriterState::Stopping) {
      // Room comes when the writer takes its next batch, which an output that
      // moves gives within a moment.
      if (count_ == CAPACITY && !stalled_) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ROOM_WAIT_MS);
        for (;;) {
          const auto now = std::chrono::steady_clock::now();
          if (now >= deadline) {
            stalled_ = true;
            break;
          }
          ++waiters_;
          progress_.wait_for(lock_, wait_milliseconds(deadline - now));
          --waiters_;
          if (count_ < CAPACITY || stalled_) break;
        }
      }
      if (count_ == CAPACITY) {
        ++pending_dropped_;
        ++dropped_total_;
        if (pending_dropped_level_ == 0 || level < pending_dropped_level_) pending_dropped_level_ = level;
        return;
      }
      Entry& entry = ring_[(head_ + count_) % CAPACITY];
      entry.line = std::move(line);
      entry.dropped_before = pending_dropped_;
      entry.dropped_level = pending_dropped_level_;
      pending_dropped_ = 0;
      pending_dropped_level_ = 0;
      ++count_;
      ++accepted_;
      const bool wake = writer_waiting_;
      guard.unlock();
      if (wake) work_.notify_all();
      return;
    }
  }
  // No writer thread: the line is written here, whole (or lost without memory
  // for the debugger's copy).
  std::lock_guard<platform::Lock> guard(direct_lock_);
  try {
    (void)writer_.write_all(line.data(), line.size());
  } catch (...) {
  }
}

void LineQueue::writer_body(void* self) { static_cast<LineQueue*>(self)->run_writer(); }

void LineQueue::write_entry(std::uint64_t dropped, std::uint32_t dropped_level, const std::string* line) noexcept {
  // A line that cannot be built or written is lost; the next one is written
  // normally.
  try {
    if (dropped > 0) {
      std::string notice = format_line(dropped_level, TARGET, dropped_message(dropped));
      (void)writer_.write_all(notice.data(), notice.size());
    }
    if (line != nullptr) (void)writer_.write_all(line->data(), line->size());
  } catch (...) {
  }
}

void LineQueue::run_writer() noexcept {
  // Takes up to a batch of lines at once, so that the queue has room again while
  // they are written, and submitters meet the lock once per batch. The batch is
  // small enough that room comes often even from a slow output.
  Entry batch[BATCH];
  std::unique_lock<platform::Lock> guard(lock_);
  for (;;) {
    while (count_ == 0 && pending_dropped_ == 0 && state_ != WriterState::Stopping) {
      writer_waiting_ = true;
      work_.wait(lock_);
      writer_waiting_ = false;
    }
    if (count_ == 0 && pending_dropped_ == 0) return;  // stopping, and nothing is left

    const std::size_t taken = count_ < BATCH ? count_ : BATCH;
    for (std::size_t i = 0; i < taken; ++i) {
      Entry& entry = ring_[(head_ + i) % CAPACITY];
      batch[i].line.swap(entry.line);
      entry.line.clear();
      batch[i].dropped_before = entry.dropped_before;
      batch[i].dropped_level = entry.dropped_level;
    }
    head_ = (head_ + taken) % CAPACITY;
    count_ -= taken;
    // Drops after the last queued line: their record follows the batch.
    std::uint64_t trailing = 0;
    std::uint32_t trailing_level = 0;
    if (count_ == 0) {
      trailing = pending_dropped_;
      trailing_level = pending_dropped_level_;
      pending_dropped_ = 0;
      pending_dropped_level_ = 0;
    }
    writing_ = true;
    ++progress_count_;  // room
    if (waiters_ > 0) progress_.notify_all();
    guard.unlock();

    for (std::size_t i = 0; i < taken; ++i) {
      write_entry(batch[i].dropped_before, batch[i].dropped_level, &batch[i].line);
      batch[i].line.clear();
    }
    if (trailing > 0) write_entry(trailing, trailing_level, nullptr);

    guard.lock();
    writing_ = false;
    completed_ += taken;
    ++progress_count_;
    stalled_ = false;
    if (waiters_ > 0) progress_.notify_all();
  }
}

bool LineQueue::flush(std::uint32_t stall_ms) noexcept {
  std::unique_lock<platform::Lock> guard(lock_);
  const std::uint64_t target = accepted_;
  // Lines are queued only while there is a writer; its drops count as written
  // once their record is.
  auto done = [&] { return completed_ >= target && pending_dropped_ == 0 && !writing_; };
  while (!done()) {
    const std::uint64_t before = progress_count_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stall_ms);
    while (!done() && progress_count_ == before) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      ++waiters_;
      progress_.wait_for(lock_, wait_milliseconds(deadline - now));
      --waiters_;
    }
  }
  return true;
}

void LineQueue::write_out_here() noexcept {
  if (!lock_.try_lock()) return;
  std::unique_lock<platform::Lock> guard(lock_, std::adopt_lock);
  if (writing_ || !LogWriter::standard_output_free()) return;
  // Nothing else runs any more: write in order, as the writer would have.
  while (count_ > 0 || pending_dropped_ > 0) {
    if (count_ > 0) {
      Entry& entry = ring_[head_];
      write_entry(entry.dropped_before, entry.dropped_level, &entry.line);
      entry.line = std::string();
      head_ = (head_ + 1) % CAPACITY;
      --count_;
      ++completed_;
    } else {
      write_entry(pending_dropped_, pending_dropped_level_, nullptr);
      pending_dropped_ = 0;
      pending_dropped_level_ = 0;
    }
    ++progress_count_;
  }
}

std::uint64_t LineQueue::dropped_total() const noexcept {
  std::lock_guard<platform::Lock> guard(lock_);
  return dropped_total_;
}

}  // namespace lumenport::log

// How the input thread tells the slider thread that a report has landed in the
// block, so that the host's callback sees the report at once instead of at the
// slider's next deadline.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform.hpp"

namespace lumenport {

// Constant-initialised, never destroyed. One thread raises it (the input thread),
// one thread at a time waits on it (the slider thread).
class ReportSignal {
 public:
  constexpr ReportSignal() noexcept = default;
  ReportSignal(const ReportSignal&) = delete;
  ReportSignal& operator=(const ReportSignal&) = delete;

  // After each report that has landed: one atomic increment, and a wake only
  // while the slider thread waits. Takes no lock, so it never waits on a host thread.
  void raise() noexcept {
    landed_.fetch_add(1, std::memory_order_seq_cst);
    if (waiting_.load(std::memory_order_seq_cst)) platform::wake_word_waiter(landed_);
  }

  // How many reports have landed so far (modulo 2^32).
  std::uint32_t landed() const noexcept { return landed_.load(std::memory_order_acquire); }

  // Waits until landed() differs from `seen` or monotonic_ns() reaches
  // `deadline_ns`, whichever comes first; may end early.
  void wait(std::uint32_t seen, std::uint64_t deadline_ns) noexcept {
    // Announced before the word is read again: a raise either sees the waiter
    // and wakes it, or its increment is seen here (both sides are seq_cst).
    waiting_.store(true, std::memory_order_seq_cst);
    if (landed_.load(std::memory_order_seq_cst) == seen) platform::wait_for_word_change(landed_, seen, deadline_ns);
    waiting_.store(false, std::memory_order_relaxed);
  }

  // Whether a thread is inside wait(), or about to enter its system wait.
  bool has_waiter() const noexcept { return waiting_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint32_t> landed_{0};
  std::atomic<bool> waiting_{false};
};

inline constinit ReportSignal report_signal;

}  // namespace lumenport

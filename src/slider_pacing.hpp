// The slider thread's pace: when it makes a pass (decode, one callback), and how
// the input thread tells it that a report has landed in the block, so that the
// host's callback sees the report at once instead of at the next deadline.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform.hpp"

namespace lumenport {

namespace slider_pacing {
// The pacing's rule and its reasons are docs/decisions.md's ("A pass follows
// each report"); here is what each constant bounds.
//
// With no reports, passes run on absolute deadlines this far apart.
inline constexpr std::uint64_t PERIOD_NS = 1000000;
// After a pass a report started, the next deadline is this far away. Only where
// a report can end a wait: elsewhere every deadline is PERIOD_NS on.
inline constexpr std::uint64_t AFTER_REPORT_NS = 1250000;
// Never less than this from the return of one callback to the start of the
// next, however fast reports come.
inline constexpr std::uint64_t FLOOR_NS = 200000;
// The credit that bounds the average rate: it refills by one pass every
// CREDIT_NS (1.1 passes a millisecond) and holds at most CREDIT_BURST passes, so
// over any span of time there are at most span / CREDIT_NS + CREDIT_BURST passes.
inline constexpr std::uint64_t CREDIT_NS = 909091;
inline constexpr std::uint64_t CREDIT_BURST = 3;

// The credit as the earliest time the next pass may start (a virtual schedule:
// one time, no counter to refill).
class PassCredit {
 public:
  // A pass started at `at`.
  constexpr void spend(std::uint64_t at) noexcept { spent_until_ = (spent_until_ > at ? spent_until_ : at) + CREDIT_NS; }
  // When the next pass has a credit: CREDIT_BURST - 1 passes ahead of what has been spent.
  constexpr std::uint64_t next_at() const noexcept {
    constexpr std::uint64_t ahead = (CREDIT_BURST - 1) * CREDIT_NS;
    return spent_until_ > ahead ? spent_until_ - ahead : 0;
  }

 private:
  std::uint64_t spent_until_ = 0;
};
}  // namespace slider_pacing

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

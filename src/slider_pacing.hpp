// The slider thread's pace: when it makes a pass (decode, one callback). How the
// input thread tells it that a report has landed is report_signal.hpp's.
#pragma once

#include <cstdint>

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

}  // namespace lumenport

// The slider thread's budget for the host's callback (slider_budget.hpp), on a
// clock of the test's own: passes as the slider thread makes them (one a
// millisecond, or the callback's time and the floor after it when the callback
// takes longer), each callback taking the time its phase says.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "slider_budget.hpp"
#include "slider_pacing.hpp"

namespace {

using namespace lumenport;
using Change = CallbackBudget::Change;

constexpr std::uint64_t kMs = 1000000;
constexpr std::uint64_t kSecond = 1000 * kMs;

// A stretch of the slider's life: each callback takes `call_ns` for `seconds`.
struct Phase {
  std::uint64_t call_ns;
  double seconds;
};

struct Seen {
  Change change;
  std::uint64_t at_ns;
  std::uint64_t mean_ns;  // the mean the budget gives at a lowering
};

std::vector<Seen> run(const std::vector<Phase>& phases) {
  CallbackBudget budget;
  std::vector<Seen> seen;
  std::uint64_t now = 5 * kSecond;  // any start
  for (const Phase& phase : phases) {
    const std::uint64_t ends = now + static_cast<std::uint64_t>(phase.seconds * static_cast<double>(kSecond));
    while (now < ends) {
      const std::uint64_t called = now, returned = now + phase.call_ns;
      const Change change = budget.add(called, returned);
      if (change != Change::None) seen.push_back({change, returned, budget.lowered_mean_ns()});
      const std::uint64_t next = called + slider_pacing::PERIOD_NS, earliest = returned + slider_pacing::FLOOR_NS;
      now = next > earliest ? next : earliest;
    }
  }
  return seen;
}

std::uint64_t since_start(const Seen& seen) { return seen.at_ns - 5 * kSecond; }

TEST(SliderBudget, ALightCallbackKeepsTheRaise) {
  // 5 us a call, and one at the bound's edge: 200 us a call is 20 % of each second.
  for (const std::uint64_t call_ns : {std::uint64_t{5000}, std::uint64_t{200000}}) {
    SCOPED_TRACE(std::to_string(call_ns) + " ns a call");
    EXPECT_TRUE(run({{call_ns, 60}}).empty());
  }
}

TEST(SliderBudget, AHeavyCallbackIsLoweredWithinASecondAndStaysLowered) {
  struct Case {
    const char* name;
    std::vector<Phase> phases;
    std::uint64_t mean_ns;  // of the calls that lowered it
  };
  const std::vector<Case> cases{{"2 ms a call", {{2 * kMs, 30}}, 2 * kMs},
                                {"300 us a call", {{300000, 30}}, 300000},
                                {"one call of 400 ms, then 2 ms", {{400 * kMs, 0.1}, {2 * kMs, 30}}, 400 * kMs}};
  for (const Case& heavy : cases) {
    SCOPED_TRACE(heavy.name);
    const std::vector<Seen> seen = run(heavy.phases);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].change, Change::Lower);
    EXPECT_LE(since_start(seen[0]), kSecond);
    EXPECT_EQ(seen[0].mean_ns, heavy.mean_ns);
  }
  // A light start does not delay the lowering by more than the second.
  const std::vector<Seen> late = run({{5000, 10.5}, {2 * kMs, 10}});
  ASSERT_FALSE(late.empty());
  EXPECT_EQ(late[0].change, Change::Lower);
  EXPECT_GE(since_start(late[0]), static_cast<std::uint64_t>(10.5 * kSecond));
  EXPECT_LE(since_start(late[0]), static_cast<std::uint64_t>(11.5 * kSecond));
}

TEST(SliderBudget, TheRaiseComesBackOnlyAfterSecondsWellUnderTheBound) {
  // Heavy for 2 s, then light: lowered, then raised once, QUIET_WINDOWS whole
  // windows after the light calls began (the window running then counts as heavy).
  const std::vector<Seen> seen = run({{2 * kMs, 2}, {5000, 20}});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].change, Change::Lower);
  EXPECT_EQ(seen[1].change, Change::Raise);
  const std::uint64_t light_for = since_start(seen[1]) - 2 * kSecond;
  EXPECT_GE(light_for, slider_budget::QUIET_WINDOWS * kSecond);
  EXPECT_LE(light_for, (slider_budget::QUIET_WINDOWS + 2) * kSecond);

  // Raised again, a heavy callback is lowered again, as at first.
  const std::vector<Seen> again = run({{2 * kMs, 2}, {5000, 20}, {2 * kMs, 2}});
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[2].change, Change::Lower);
  EXPECT_LE(since_start(again[2]) - 22 * kSecond, kSecond);
}

TEST(SliderBudget, ACallbackNearTheBoundDoesNotFlipTheRaise) {
  // Lowered, a callback under the bound but not well under it (10 % of each
  // second), or one heavy second in every three, keeps the thread lowered.
  std::vector<Phase> flipping{{2 * kMs, 2}};
  for (int i = 0; i < 10; ++i) {
    flipping.push_back({5000, 2});
    flipping.push_back({2 * kMs, 1});
  }
  const std::vector<std::vector<Phase>> cases{{{2 * kMs, 2}, {100000, 30}}, flipping};
  for (const std::vector<Phase>& phases : cases) {
    const std::vector<Seen> seen = run(phases);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].change, Change::Lower);
  }
}

}  // namespace

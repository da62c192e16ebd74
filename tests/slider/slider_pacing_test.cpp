// The slider thread's pace, driven by a writer of the test's own in place of the
// input thread: it writes a counter into the block's slider bits and raises the
// report signal, as the input thread does after each report. What is checked
// holds on a loaded machine: the floor between two callbacks, that the reports
// reach the callback, that a raise ends a wait whose deadline is far off. How
// fast it all is, is the benchmarks' business. Uses a block it publishes itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "exports.hpp"
#include "io_context.hpp"
#include "platform.hpp"
#include "report_signal.hpp"
#include "shared_input.hpp"
#include "slider_pacing.hpp"
#include "slider_counter.hpp"
#include "test_support.hpp"

namespace {

using namespace lumenport;
using namespace std::chrono_literals;
using lumenport::testkit::eventually;

constexpr std::uint64_t kSecondNs = 1000000000u;

// ---------------------------------------------------------------- the signal

TEST(ReportSignal, RaiseEndsAWaitWhoseDeadlineIsFarOff) {
  ReportSignal signal;
  const std::uint32_t seen = signal.landed();
  std::atomic<bool> returned{false};
  std::uint32_t landed_then = seen;
  // Far beyond the test's own limit: only the raise can end this wait in time.
  const std::uint64_t deadline = platform::monotonic_ns() + 120 * kSecondNs;
  std::thread waiter([&] {
    // As the slider thread waits: again after an early end, until a change.
    while (signal.landed() == seen && platform::monotonic_ns() < deadline) signal.wait(seen, deadline);
    landed_then = signal.landed();
    returned.store(true, std::memory_order_release);
  });
  ASSERT_TRUE(eventually([&] { return signal.has_waiter(); })) << "the waiter never waited";
  // Give it the time to get into the system's wait too.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());
  signal.raise();
  const bool woke = eventually([&] { return returned.load(std::memory_order_acquire); });
  if (!woke) testkit::abort_process("a raise did not end the wait");
  waiter.join();
  EXPECT_NE(landed_then, seen);
  EXPECT_FALSE(signal.has_waiter());
}

TEST(ReportSignal, SleepUntilNeverEndsBeforeItsDeadline) {
  for (const std::uint64_t length : {std::uint64_t{0}, std::uint64_t{300000}, std::uint64_t{2500000}}) {
    const std::uint64_t deadline = platform::monotonic_ns() + length;
    platform::sleep_until_ns(deadline);
    EXPECT_GE(platform::monotonic_ns(), deadline) << "sleep of " << length << " ns";
  }
}

// ---------------------------------------------------------------- the credit

// Reports arriving on a pattern of spacings (repeated), each given a pass as
// soon as the floor and the credit allow, as the slider thread does: what the
// credit alone makes of them, without threads or clocks.
struct StreamCase {
  const char* name;
  std::vector<std::uint64_t> spacings_ns;
  // The longest a report may wait for its pass.
  std::uint64_t max_delay_ns;
};

void PrintTo(const StreamCase& stream, std::ostream* out) { *out << stream.name; }

// The passes of a 1 kHz stream whose every n-th report comes 0.35 ms late.
std::vector<std::uint64_t> late_one_in(std::size_t n) {
  std::vector<std::uint64_t> spacings{slider_pacing::AFTER_REPORT_NS, 100000, 650000};
  spacings.resize(n + 1, 1000000);
  return spacings;
}

class PassCreditStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(PassCreditStreams, BoundsTheRateAndHoldsBackNoSteadyStream) {
  const StreamCase& stream = GetParam();
  using namespace slider_pacing;
  PassCredit credit;
  EXPECT_EQ(credit.next_at(), 0u) << "a fresh credit holds back the first pass";
  constexpr std::uint64_t kSpan = 2 * kSecondNs, kStart = 5 * kSecondNs;
  std::vector<std::uint64_t> passes;
  std::uint64_t report = kStart, last_pass = 0, longest_delay = 0;
  for (std::size_t k = 0; report < kStart + kSpan; report += stream.spacings_ns[k++ % stream.spacings_ns.size()]) {
    // One pass per report at most; reports that come while one waits share it.
    if (!passes.empty() && report <= last_pass) continue;
    std::uint64_t pass = std::max(report, credit.next_at());
    if (!passes.empty()) pass = std::max(pass, last_pass + FLOOR_NS);
    credit.spend(pass);
    passes.push_back(pass);
    last_pass = pass;
    longest_delay = std::max(longest_delay, pass - report);
  }
  EXPECT_LE(longest_delay, stream.max_delay_ns);
  // Over every window of passes, no more than the credit's rate and burst.
  std::size_t over = 0;
  for (const std::size_t window : {std::size_t{4}, std::size_t{50}, std::size_t{1000}}) {
    for (std::size_t i = 0; i + window <= passes.size(); ++i) {
      const std::uint64_t span = passes[i + window - 1] - passes[i];
      if (window > span / CREDIT_NS + CREDIT_BURST) ++over;
    }
  }
  EXPECT_EQ(over, 0u) << "windows of passes above the credit's rate";
}

INSTANTIATE_TEST_SUITE_P(
    Streams, PassCreditStreams,
    ::testing::Values(
        // A 1 kHz controller, steady or with jitter: never held back.
        StreamCase{"Steady1kHz", {1000000}, 0},
        StreamCase{"Jittery1kHz", {1000000, 1300000, 700000, 950000, 1050000}, 0},
        // One report in twenty 0.35 ms late, the deadline pass 0.1 ms before it, the
        // next report on time again: the late one waits out the rest of the floor
        // after the deadline pass, and nothing waits for credit.
        StreamCase{"DeadlinePassThenReport", late_one_in(20), slider_pacing::FLOOR_NS - 100000},
        // Faster than the host is built for: held to the credit's rate.
        StreamCase{"At4kHz", {250000}, slider_pacing::CREDIT_NS},
        StreamCase{"FlatOut", {1000}, slider_pacing::CREDIT_NS}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the slider thread

using testkit::COUNTER_BITS;
using testkit::land;

void publish_block() { ASSERT_TRUE(testkit::publish_process_shared_input()); }

struct Call {
  std::uint64_t started_ns;
  std::uint64_t returning_ns;
  std::uint32_t value;
};

// What the callback saw. Written on the slider thread only; read by the test
// after the stop has joined it, or through `latest` while it runs.
constexpr std::size_t kMaxCalls = 200000;
std::unique_ptr<Call[]> calls;
std::size_t call_count = 0;
std::atomic<std::uint32_t> latest{0xFFFFFFFFu};

void on_slider(const std::uint8_t* cells) {
  const std::uint64_t started = platform::monotonic_ns();
  const std::uint32_t value = testkit::counter_in(cells);
  latest.store(value, std::memory_order_release);
  if (call_count == kMaxCalls) return;
  Call& call = calls[call_count++];
  call.started_ns = started;
  call.value = value;
  // The last thing the callback does: the floor counts from its return.
  call.returning_ns = platform::monotonic_ns();
}

struct WriterCase {
  const char* name;
  // Between two reports; 0: one after another, as fast as the writer can.
  std::uint64_t spacing_ns;
  // Each report is waited for in the callback before the next one is written.
  bool each_waited_for;
  std::uint32_t reports;
};

// A writer with no spacing stops after this long even when it has not written
// all its reports: on a loaded machine each yield can give the CPU away for a
// whole time slice. The assertions hold for however many it wrote.
constexpr std::uint64_t kFlatOutSpanNs = 500000000;

void PrintTo(const WriterCase& writer, std::ostream* out) { *out << writer.name; }

class SliderPacing : public ::testing::TestWithParam<WriterCase> {};

TEST_P(SliderPacing, KeepsTheFloorAndShowsTheReports) {
  const WriterCase& writer = GetParam();
  publish_block();
  calls = std::make_unique<Call[]>(kMaxCalls);
  call_count = 0;
  land(0);
  latest.store(0xFFFFFFFFu);
  chuni_io_slider_start(on_slider);
  ASSERT_TRUE(eventually([] { return latest.load(std::memory_order_acquire) == 0; })) << "no callback";

  std::uint32_t unseen = 0;
  const std::uint64_t began = platform::monotonic_ns();
  std::uint64_t next = began;
  std::uint32_t written = 0;
  for (std::uint32_t i = 1; i <= writer.reports; ++i) {
    const std::uint32_t value = i % (1u << COUNTER_BITS);
    if (writer.spacing_ns > 0) {
      next += writer.spacing_ns;
      platform::sleep_until_ns(next);
    } else {
      if (platform::monotonic_ns() - began > kFlatOutSpanNs) break;
      std::this_thread::yield();
    }
    land(value);
    written = i;
    if (writer.each_waited_for && !eventually([&] { return latest.load(std::memory_order_acquire) == value; })) {
      ++unseen;
    }
  }
  // Whatever came before, the last report reaches the callback.
  const std::uint32_t last = written % (1u << COUNTER_BITS);
  const bool last_seen = eventually([&] { return latest.load(std::memory_order_acquire) == last; });
  chuni_io_slider_stop();

  EXPECT_EQ(unseen, 0u) << "reports that never reached the callback";
  EXPECT_TRUE(last_seen) << "the last report never reached the callback";
  ASSERT_GE(call_count, 2u);
  ASSERT_LT(call_count, kMaxCalls);
  std::size_t too_close = 0;
  std::uint64_t closest = ~std::uint64_t{0};
  for (std::size_t k = 1; k < call_count; ++k) {
    const std::uint64_t gap = calls[k].started_ns - calls[k - 1].returning_ns;
    if (gap < closest) closest = gap;
    if (calls[k].started_ns < calls[k - 1].returning_ns + slider_pacing::FLOOR_NS) ++too_close;
  }
  EXPECT_EQ(too_close, 0u) << "of " << call_count << " callbacks; closest " << closest << " ns from the return";
  // The credit, through the thread: calls 1..n all started within that span (each
  // pass starts after the previous call returns and before its own call starts).
  const std::uint64_t span = calls[call_count - 1].started_ns - calls[0].returning_ns;
  EXPECT_LE(call_count - 1, span / slider_pacing::CREDIT_NS + slider_pacing::CREDIT_BURST)
      << "callbacks above the credit's rate over " << span << " ns";
}

INSTANTIATE_TEST_SUITE_P(Writers, SliderPacing,
                         ::testing::Values(WriterCase{"OneAfterAnother", 0, false, 300000},
                                           WriterCase{"Every100us", 100000, false, 3000},
                                           WriterCase{"EveryMillisecondEachWaitedFor", 1000000, true, 300},
                                           WriterCase{"Every3msEachWaitedFor", 3000000, true, 100}),
                         [](const ::testing::TestParamInfo<WriterCase>& info) { return std::string(info.param.name); });

}  // namespace

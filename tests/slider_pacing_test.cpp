// The slider thread's pace, driven by a writer of the test's own in place of the
// input thread: it writes a counter into the block's slider bits and raises the
// report signal, as the input thread does after each report. What is checked
// holds on a loaded machine: the floor between two callbacks, that the reports
// reach the callback, that a raise ends a wait whose deadline is far off. How
// fast it all is, is the benchmarks' business. Uses a block it publishes itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "backends/zidozuze_v1_report.hpp"
#include "exports.hpp"
#include "io_context.hpp"
#include "platform.hpp"
#include "shared_input.hpp"
#include "slider_pacing.hpp"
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

// ---------------------------------------------------------------- the slider thread

constexpr std::uint32_t kCounterBits = 16;

void publish_block() {
  static const bool published = [] {
    SharedInputHolder* holder = testkit::process_shared_input();
    if (holder == nullptr) return false;
    io_context().shared_input.store(holder, std::memory_order_release);
    return true;
  }();
  ASSERT_TRUE(published);
}

std::uint8_t* block_bytes() { return io_context().shared_input.load()->handle.base(); }

// Lands `value` in the block's first 16 slider bits and tells the slider thread.
void land(std::uint32_t value) {
  std::uint8_t* block = block_bytes();
  for (std::uint32_t bit = 0; bit < kCounterBits; ++bit) {
    const std::uint32_t offset = zidozuze_v1::slider_bit_offset(bit);
    const auto mask = static_cast<std::uint8_t>(1u << zidozuze_v1::slider_bit_shift(bit));
    const std::uint8_t byte = shared_block::load_byte(block + offset);
    shared_block::store_byte(block + offset,
                             static_cast<std::uint8_t>((value >> bit) & 1u ? byte | mask : byte & ~mask));
  }
  report_signal.raise();
}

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
  std::uint32_t value = 0;
  for (std::uint32_t bit = 0; bit < kCounterBits; ++bit) {
    if (cells[zidozuze_v1::slider_cell(bit)] == zidozuze_v1::CELL_TOUCHED) value |= 1u << bit;
  }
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
  std::uint64_t next = platform::monotonic_ns();
  for (std::uint32_t i = 1; i <= writer.reports; ++i) {
    const std::uint32_t value = i % (1u << kCounterBits);
    if (writer.spacing_ns > 0) {
      next += writer.spacing_ns;
      platform::sleep_until_ns(next);
    } else {
      std::this_thread::yield();
    }
    land(value);
    if (writer.each_waited_for && !eventually([&] { return latest.load(std::memory_order_acquire) == value; })) {
      ++unseen;
    }
  }
  // Whatever came before, the last report reaches the callback.
  const std::uint32_t last = writer.reports % (1u << kCounterBits);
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
}

INSTANTIATE_TEST_SUITE_P(Writers, SliderPacing,
                         ::testing::Values(WriterCase{"OneAfterAnother", 0, false, 300000},
                                           WriterCase{"Every100us", 100000, false, 3000},
                                           WriterCase{"EveryMillisecondEachWaitedFor", 1000000, true, 300},
                                           WriterCase{"Every3msEachWaitedFor", 3000000, true, 100}),
                         [](const ::testing::TestParamInfo<WriterCase>& info) { return std::string(info.param.name); });

}  // namespace

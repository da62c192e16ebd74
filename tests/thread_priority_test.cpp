// The priority the library's threads ask for: each slider thread asks once, on
// itself, before its first callback, and gets what the system grants (natively
// the lowest real-time priority where the process may use one, else a lower nice
// value; on Windows THREAD_PRIORITY_TIME_CRITICAL); the log writer never asks and
// keeps the priority it started with; a raise the system refuses changes nothing
// else. The platform seam's hooks (thread_priority_probe.hpp) tag the threads and
// count the asks. Uses a block it publishes itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "exports.hpp"
#include "logging.hpp"
#include "test_support.hpp"
#include "thread_priority_probe.hpp"

namespace {

using namespace lumenport;
using namespace std::chrono_literals;
using lumenport::testkit::eventually;
namespace priority = lumenport::testkit::priority;

// Before any test starts a thread.
[[maybe_unused]] const bool hooks_installed = (platform::seam::install(&priority::HOOKS), true);

// What the callbacks saw of their own thread.
std::atomic<int> calls{0};
std::atomic<int> calls_not_on_a_slider_thread{0};
std::atomic<int> fewest_asks_seen{1000};
std::atomic<int> most_asks_seen{-1};
std::mutex seen_lock;
#if defined(_WIN32)
std::vector<int> priorities_seen;
#else
std::vector<priority::Scheduling> schedulings_seen;
#endif

void recording_callback(const std::uint8_t*) {
  if (priority::this_kind != priority::SliderThread) calls_not_on_a_slider_thread.fetch_add(1);
  const int asks = priority::asks_here;
  int fewest = fewest_asks_seen.load();
  while (asks < fewest && !fewest_asks_seen.compare_exchange_weak(fewest, asks)) {
  }
  int most = most_asks_seen.load();
  while (asks > most && !most_asks_seen.compare_exchange_weak(most, asks)) {
  }
  {
    std::lock_guard<std::mutex> guard(seen_lock);
#if defined(_WIN32)
    priorities_seen.push_back(GetThreadPriority(GetCurrentThread()));
#else
    schedulings_seen.push_back(priority::scheduling_here());
#endif
  }
  calls.fetch_add(1);
}

class ThreadPriority : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testkit::publish_process_shared_input());
    chuni_io_slider_stop();
    priority::reset();
    calls = 0;
    calls_not_on_a_slider_thread = 0;
    fewest_asks_seen = 1000;
    most_asks_seen = -1;
    std::lock_guard<std::mutex> guard(seen_lock);
#if defined(_WIN32)
    priorities_seen.clear();
#else
    schedulings_seen.clear();
#endif
  }
  void TearDown() override {
    chuni_io_slider_stop();
    priority::reach_system = false;
  }

  // Starts the slider, waits for `count` callbacks, and stops it.
  static void run_slider(int count) {
    const int before = calls.load();
    chuni_io_slider_start(recording_callback);
    ASSERT_TRUE(eventually([&] { return calls.load() >= before + count; })) << "the callback was not called";
    chuni_io_slider_stop();
  }

  // The callbacks ran on slider threads that had each asked exactly once.
  static void expect_one_ask_per_thread(int threads) {
    EXPECT_EQ(calls_not_on_a_slider_thread.load(), 0);
    EXPECT_EQ(priority::asks[priority::SliderThread].load(), threads);
    EXPECT_EQ(fewest_asks_seen.load(), 1) << "a callback ran before its thread asked";
    EXPECT_EQ(most_asks_seen.load(), 1) << "a thread asked more than once";
    EXPECT_EQ(priority::asks[priority::HostThread].load(), 0) << "a host thread was raised";
    EXPECT_EQ(priority::asks[priority::WriterThread].load(), 0) << "the log writer asked";
  }

  testkit::Watchdog watchdog_{120s, "a slider start or stop"};
};

TEST_F(ThreadPriority, EachSliderThreadAsksOnceAndGetsTheRaise) {
#if !defined(_WIN32)
  const priority::Scheduling expected = priority::expected_raise();
  if (expected == priority::scheduling_here()) GTEST_SKIP() << "this process may not raise a thread";
#endif
  priority::reach_system = true;
  for (int round = 0; round < 3; ++round) run_slider(5);
  expect_one_ask_per_thread(3);
  std::lock_guard<std::mutex> guard(seen_lock);
#if defined(_WIN32)
  ASSERT_FALSE(priorities_seen.empty());
  for (int seen : priorities_seen) EXPECT_EQ(seen, THREAD_PRIORITY_TIME_CRITICAL);
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL) << "the host's thread changed";
#else
  ASSERT_FALSE(schedulings_seen.empty());
  for (const priority::Scheduling& seen : schedulings_seen) {
    EXPECT_EQ(seen.policy, expected.policy);
    EXPECT_EQ(seen.real_time, expected.real_time);
    EXPECT_EQ(seen.nice, expected.nice);
  }
  EXPECT_EQ(priority::scheduling_here().policy, SCHED_OTHER) << "the host's thread changed";
#endif
}

// The suite's default: asks that reach no system leave every thread as it was,
// and each thread still asks once.
TEST_F(ThreadPriority, WithoutTheSystemEveryThreadStaysAsItStarted) {
  run_slider(5);
  run_slider(5);
  expect_one_ask_per_thread(2);
  std::lock_guard<std::mutex> guard(seen_lock);
#if defined(_WIN32)
  for (int seen : priorities_seen) EXPECT_EQ(seen, THREAD_PRIORITY_NORMAL);
#else
  for (const priority::Scheduling& seen : schedulings_seen) EXPECT_EQ(seen, priority::scheduling_here());
#endif
}

TEST_F(ThreadPriority, TheLogWriterIsNotRaised) {
  priority::reach_system = true;
  on_process_attach();
  LUMENPORT_RECORD(log::Error, "a line that starts the writer");
  run_slider(5);
  LUMENPORT_RECORD(log::Error, "a line the writer writes while a raised slider thread has run");
  log::flush();
  EXPECT_EQ(priority::asks[priority::WriterThread].load(), 0);
#if !defined(_WIN32)
  const pid_t writer = priority::latest_thread[priority::WriterThread].load();
  ASSERT_NE(writer, 0) << "the writer was not started through the platform";
  EXPECT_EQ(priority::scheduling_of(writer), priority::scheduling_here());
#endif
}

#if !defined(_WIN32)
// What the process may use without CAP_SYS_NICE decides what a raise gives: a
// real-time priority where RLIMIT_RTPRIO allows one, else the lowest nice value
// RLIMIT_NICE allows, else nothing. Whatever it gives, the slider runs as it
// does raised, and nothing is logged about it.
struct Limits {
  const char* name;
  rlim_t real_time;
  rlim_t nice;
  // What the slider thread should get: the policy, and the nice value.
  int policy;
  int nice_value;
};

void PrintTo(const Limits& limits, std::ostream* out) { *out << limits.name; }

class ThreadPriorityWithLimits : public ThreadPriority, public ::testing::WithParamInterface<Limits> {};

TEST_P(ThreadPriorityWithLimits, TheRaiseTakesWhatTheSystemGrantsAndChangesNothingElse) {
  const Limits& limits = GetParam();
  ASSERT_EQ(priority::scheduling_here().nice, 0) << "the test runs at nice 0";
  if (!priority::set_raise_limits(limits.real_time, limits.nice)) {
    GTEST_SKIP() << "this process may not raise its limits (CAP_SYS_RESOURCE)";
  }
  ASSERT_TRUE(priority::drop_sys_nice());
  const priority::Scheduling expected = priority::expected_raise();
  ASSERT_EQ(expected.policy, limits.policy) << "the system grants other than the limits say";
  ASSERT_EQ(expected.nice, limits.nice_value) << "the system grants other than the limits say";
  setenv("LUMENPORT_LOG", "trace", 1);
  on_process_attach();
  testkit::CapturedOutput output;
  priority::reach_system = true;
  run_slider(50);
  run_slider(50);
  log::flush();
  expect_one_ask_per_thread(2);
  {
    std::lock_guard<std::mutex> guard(seen_lock);
    ASSERT_FALSE(schedulings_seen.empty());
    for (const priority::Scheduling& seen : schedulings_seen) EXPECT_EQ(seen, expected);
  }
  EXPECT_EQ(output.lines(), std::vector<std::string>{}) << "the raise was logged";
}

INSTANTIATE_TEST_SUITE_P(Limits, ThreadPriorityWithLimits,
                         ::testing::Values(Limits{"Refused", 0, 0, SCHED_OTHER, 0},
                                           Limits{"NiceOnly", 0, 30, SCHED_OTHER, -10},
                                           Limits{"RealTimeByLimit", 1, 0, SCHED_FIFO, 0}),
                         [](const ::testing::TestParamInfo<Limits>& info) { return std::string(info.param.name); });
#endif

}  // namespace

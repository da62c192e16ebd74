// The priority the library's threads ask for: each slider thread asks once, on
// itself, before its first callback, and gets what the system grants (natively
// the lowest real-time priority where the process may use one, else a lower nice
// value; on Windows THREAD_PRIORITY_TIME_CRITICAL); a callback that takes too
// much of the thread's time loses the raise until it is light again, and the
// first loss is logged; the log writer never asks and keeps the priority it
// started with, and so does a child process, whichever thread starts it; a raise
// the system refuses changes nothing else. The platform seam's hooks
// (thread_priority_probe.hpp) tag the threads and count the asks and the
// lowerings. Uses a block it publishes itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exports.hpp"
#include "logging.hpp"
#include "record_texts.hpp"
#include "test_support.hpp"
#include "thread_priority_probe.hpp"

#if !defined(_WIN32)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace {

using namespace lumenport;
using namespace std::chrono_literals;
using lumenport::testkit::eventually;
namespace priority = lumenport::testkit::priority;

// Before any test starts a thread.
[[maybe_unused]] const bool hooks_installed = (platform::seam::install(&priority::HOOKS), true);

// Warnings pass the filter of the logger the tests install (on Windows every
// test runs in one process, whose first on_process_attach reads this).
[[maybe_unused]] const bool warnings_logged = [] {
#if defined(_WIN32)
  return SetEnvironmentVariableA("LUMENPORT_LOG", "warn") != 0;
#else
  return setenv("LUMENPORT_LOG", "warn", 1) == 0;
#endif
}();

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
    EXPECT_EQ(priority::lowers[priority::SliderThread].load(), 0) << "a light callback lost the raise";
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

// Whether the calling thread has the raise, or the priority it started with.
#if defined(_WIN32)
bool raised_here() { return GetThreadPriority(GetCurrentThread()) == THREAD_PRIORITY_TIME_CRITICAL; }
bool normal_here() { return GetThreadPriority(GetCurrentThread()) == THREAD_PRIORITY_NORMAL; }
#else
priority::Scheduling raised_scheduling, normal_scheduling;
bool raised_here() { return priority::scheduling_here() == raised_scheduling; }
bool normal_here() { return priority::scheduling_here() == normal_scheduling; }
#endif

// A callback that sleeps 2 ms at each call while `slow_calls` is set: most of
// the slider thread's time, without loading the machine. It counts its calls by
// what its thread has been through so far: 1 raised, 2 lowered, 3 raised again,
// 4 lowered again; and, of the first calls of each stage, those that found the
// thread other than that says (only the first: under Wine the look is a call to
// its server, which would weigh on a light callback of a loaded machine).
std::atomic<bool> slow_calls{false};
std::atomic<int> calls_by_stage[6];
std::atomic<int> calls_at_the_wrong_priority{0};
constexpr int kCallsLookedAt = 20;

void budget_callback(const std::uint8_t*) {
  const int stage = std::min(priority::asks_here + priority::lowers_here, 5);
  if (calls_by_stage[stage].fetch_add(1) < kCallsLookedAt) {
    const bool lowered = priority::lowers_here >= priority::asks_here;
    if (lowered ? !normal_here() : !raised_here()) calls_at_the_wrong_priority.fetch_add(1);
  }
  if (slow_calls.load()) std::this_thread::sleep_for(2ms);
}

// Slow, light, slow again: lowered, raised again, lowered again, and the first
// lowering logged.
void expect_a_slow_callback_to_lose_the_raise() {
  for (std::atomic<int>& count : calls_by_stage) count = 0;
  calls_at_the_wrong_priority = 0;
  on_process_attach();
  // Taken back before anything is checked, so that a failure shows.
  std::optional<testkit::CapturedOutput> output(std::in_place);
  priority::reach_system = true;
  slow_calls = true;
  chuni_io_slider_start(budget_callback);
  // The calls looked at of each stage: each came after the change it follows.
  const auto reached = [](int stage) {
    return eventually([stage] { return calls_by_stage[stage].load() >= kCallsLookedAt; }, 60s);
  };
  const char* failed = nullptr;
  if (!reached(2)) {
    failed = "a slow callback kept the raise";
  } else {
    slow_calls = false;
    if (!reached(3)) {
      failed = "a light callback did not get the raise back";
    } else {
      slow_calls = true;
      if (!reached(4)) failed = "a slow callback kept the raise it got back";
    }
  }
  chuni_io_slider_stop();
  log::flush();
  const std::vector<std::string> lines = output->lines();
  output.reset();
  ASSERT_TRUE(failed == nullptr) << failed;

  EXPECT_EQ(priority::asks[priority::SliderThread].load(), 2);
  EXPECT_EQ(priority::lowers[priority::SliderThread].load(), 2);
  EXPECT_EQ(priority::lowers[priority::HostThread].load(), 0);
  EXPECT_EQ(calls_at_the_wrong_priority.load(), 0);
  // One record, for the first lowering only, with the callback's mean call.
  std::vector<std::string> told;
  for (const std::string& line : lines) {
    if (line.find(records::SLIDER_CALLBACK_SLOW) != std::string::npos) told.push_back(line);
  }
  ASSERT_EQ(told.size(), 1u) << testing::PrintToString(lines);
  const std::string head = std::string("WARN lumenport -> ") + records::SLIDER_CALLBACK_SLOW;
  ASSERT_EQ(told[0].rfind(head, 0), 0u) << told[0];
  const std::size_t tail = told[0].find(records::SLIDER_LOWERED);
  ASSERT_NE(tail, std::string::npos) << told[0];
  EXPECT_EQ(tail + std::string(records::SLIDER_LOWERED).size(), told[0].size()) << told[0];
  const std::string mean = told[0].substr(head.size(), tail - head.size());
  ASSERT_FALSE(mean.empty());
  ASSERT_EQ(mean.find_first_not_of("0123456789"), std::string::npos) << told[0];
  // Each call slept 2 ms: a mean in milliseconds, not a light call's microseconds.
  EXPECT_GE(std::stoul(mean), 1000u) << told[0];
}

TEST_F(ThreadPriority, ASlowCallbackLosesTheRaiseUntilItIsLightAgain) {
#if !defined(_WIN32)
  normal_scheduling = priority::scheduling_here();
  raised_scheduling = priority::expected_raise();
  if (raised_scheduling == normal_scheduling) GTEST_SKIP() << "this process may not raise a thread";
#endif
  expect_a_slow_callback_to_lose_the_raise();
}

#if !defined(_WIN32)
// The same where the real-time policy is refused and the nice value is lowered.
TEST_F(ThreadPriority, ASlowCallbackLosesTheNiceRaiseUntilItIsLightAgain) {
  normal_scheduling = priority::scheduling_here();
  ASSERT_TRUE(priority::refuse_real_time());
  raised_scheduling = priority::expected_raise();
  ASSERT_EQ(raised_scheduling.policy, SCHED_OTHER) << "the real-time raise was not refused";
  if (raised_scheduling == normal_scheduling) GTEST_SKIP() << "this process may not lower a nice value";
  expect_a_slow_callback_to_lose_the_raise();
}
#endif

TEST_F(ThreadPriority, ALightCallbackKeepsTheRaise) {
#if !defined(_WIN32)
  const priority::Scheduling expected = priority::expected_raise();
  if (expected == priority::scheduling_here()) GTEST_SKIP() << "this process may not raise a thread";
#endif
  priority::reach_system = true;
  // More than two of the budget's windows on one thread.
  run_slider(2500);
  expect_one_ask_per_thread(1);
  std::lock_guard<std::mutex> guard(seen_lock);
#if defined(_WIN32)
  for (int seen : priorities_seen) ASSERT_EQ(seen, THREAD_PRIORITY_TIME_CRITICAL);
#else
  for (const priority::Scheduling& seen : schedulings_seen) ASSERT_EQ(seen, expected);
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

// Where the real-time policy is refused and a nice value is lowered instead, the
// raise is the slider thread's alone: a child process it forks or spawns from
// the callback starts at nice 0, as one does from the real-time raise, and so
// does the log writer, which a record of the callback starts.
std::atomic<bool> spawned{false};
std::atomic<int> slider_nice{99}, forked_nice{99}, spawned_nice{99};

// The child's nice value, from its exit status (nice + 20).
int nice_of_child(pid_t child) {
  int status = 0;
  if (child <= 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 99;
  return WEXITSTATUS(status) - 20;
}

void spawning_callback(const std::uint8_t*) {
  if (spawned.load()) return;
  slider_nice = priority::scheduling_here().nice;
  LUMENPORT_RECORD(log::Error, "a record of the slider thread that starts the log writer");
  const pid_t forked = fork();
  if (forked == 0) {
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    _exit(errno != 0 ? 255 : nice + 20);
  }
  forked_nice = nice_of_child(forked);
  pid_t child = 0;
  char shell[] = "/bin/sh", option[] = "-c", script[] = "exit $(( $(nice) + 20 ))";
  char* arguments[] = {shell, option, script, nullptr};
  spawned_nice = posix_spawn(&child, shell, nullptr, nullptr, arguments, environ) == 0 ? nice_of_child(child) : 98;
  spawned = true;
}

TEST_F(ThreadPriority, TheNiceRaiseIsNotInheritedByChildrenOrTheLogWriter) {
  const priority::Scheduling normal = priority::scheduling_here();
  ASSERT_EQ(normal.nice, 0) << "the test runs at nice 0";
  ASSERT_TRUE(priority::refuse_real_time());
  const priority::Scheduling expected = priority::expected_raise();
  ASSERT_EQ(expected.policy, SCHED_OTHER) << "the real-time raise was not refused";
  if (expected.nice >= 0) GTEST_SKIP() << "this process may not lower a nice value";
  on_process_attach();
  priority::reach_system = true;
  chuni_io_slider_start(spawning_callback);
  ASSERT_TRUE(eventually([] { return spawned.load(); })) << "the callback did not run";
  chuni_io_slider_stop();
  log::flush();
  EXPECT_EQ(slider_nice.load(), expected.nice) << "the slider thread was not raised";
  EXPECT_EQ(forked_nice.load(), 0);
  EXPECT_EQ(spawned_nice.load(), 0);
  const pid_t writer = priority::latest_thread[priority::WriterThread].load();
  ASSERT_NE(writer, 0) << "the record did not start the log writer";
  EXPECT_EQ(priority::scheduling_of(writer), normal);
}
#endif

}  // namespace

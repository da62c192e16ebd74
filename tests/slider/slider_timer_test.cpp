// The timer resolution the slider thread asks for: raised while a slider thread
// exists, given back once it has been joined, and balanced whatever the host does
// with start and stop. The platform seam's hooks (platform_testing.hpp) count
// every raise_timer_resolution and restore_timer_resolution the library makes
// before the platform goes on to the system (timeBeginPeriod / timeEndPeriod on
// Windows), and make a thread creation fail. Uses a block it publishes itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "exports.hpp"
#include "io_context.hpp"
#include "platform.hpp"
#include "platform_testing.hpp"
#include "shared_input.hpp"
#include "test_support.hpp"

namespace {

// What the wrappers saw.
struct TimerCounts {
  std::atomic<int> raises{0};
  std::atomic<int> restores{0};
  // Raises not yet given back, and the most there ever were at once.
  std::atomic<int> outstanding{0};
  std::atomic<int> most_outstanding{0};
  // Restores that came while no raise was outstanding.
  std::atomic<int> unmatched_restores{0};

  void reset() {
    raises = 0;
    restores = 0;
    outstanding = 0;
    most_outstanding = 0;
    unmatched_restores = 0;
  }
};
TimerCounts timer;

// The next start_thread fails (once) when set.
std::atomic<bool> fail_next_thread{false};

void count_raise() {
  const int now = timer.outstanding.fetch_add(1) + 1;
  int most = timer.most_outstanding.load();
  while (now > most && !timer.most_outstanding.compare_exchange_weak(most, now)) {
  }
  timer.raises.fetch_add(1);
}

void count_restore() {
  if (timer.outstanding.fetch_sub(1) <= 0) timer.unmatched_restores.fetch_add(1);
  timer.restores.fetch_add(1);
}

lumenport::platform::Thread* start_or_fail(lumenport::platform::ThreadBody body, void* argument,
                                           std::size_t stack_size, lumenport::platform::seam::StartThread start) {
  if (fail_next_thread.exchange(false)) return nullptr;
  return start(body, argument, stack_size);
}

constexpr lumenport::platform::seam::Hooks HOOKS{
    .start_thread = start_or_fail,
    .raise_timer_resolution = count_raise,
    .restore_timer_resolution = count_restore,
};
// Before any test starts a thread.
[[maybe_unused]] const bool hooks_installed = (lumenport::platform::seam::install(&HOOKS), true);

}  // namespace

namespace {

using namespace lumenport;
using namespace std::chrono_literals;
using lumenport::testkit::eventually;

// The callbacks' record.
std::atomic<int> calls{0};
// Raises outstanding as the callback saw them.
std::atomic<int> fewest_outstanding_in_call{1000};
std::atomic<int> stop_on_call{0};
std::atomic<bool> start_after_stop{false};
std::atomic<bool> stop_inside_returned{false};

void other_callback(const std::uint8_t*) {}

void counting_callback(const std::uint8_t*) {
  const int outstanding = timer.outstanding.load();
  int fewest = fewest_outstanding_in_call.load();
  while (outstanding < fewest && !fewest_outstanding_in_call.compare_exchange_weak(fewest, outstanding)) {
  }
  const int call = calls.fetch_add(1) + 1;
  if (call == stop_on_call.load()) {
    chuni_io_slider_stop();
    if (start_after_stop.load()) chuni_io_slider_start(other_callback);
    stop_inside_returned = true;
  }
}

// Stops the slider itself on every seventh call.
void self_stopping_callback(const std::uint8_t*) {
  if (calls.fetch_add(1) % 7 == 6) chuni_io_slider_stop();
}

void wait_for_calls(int count) {
  ASSERT_TRUE(eventually([count] { return calls.load() >= count; })) << "the callback was not called " << count
                                                                       << " times";
}

void wait_for_stop_inside() {
  if (!eventually([] { return stop_inside_returned.load(); }, 30000ms)) {
    // No later start or stop could return either.
    testkit::abort_process("the stop inside the slider callback did not return");
  }
}

struct Sequence {
  const char* name;
  std::function<void()> run;
  // Slider threads the sequence creates, each with its own raise.
  int threads;
};

const std::vector<Sequence>& sequences() {
  static const std::vector<Sequence> table = {
      {"start and stop",
       [] {
         chuni_io_slider_start(counting_callback);
         wait_for_calls(3);
         EXPECT_EQ(timer.outstanding.load(), 1) << "no raise while the slider runs";
         chuni_io_slider_stop();
       },
       1},
      {"null callback", [] { chuni_io_slider_start(nullptr); }, 0},
      {"stop without start, twice",
       [] {
         chuni_io_slider_stop();
         chuni_io_slider_stop();
       },
       0},
      {"double start, double stop",
       [] {
         chuni_io_slider_start(counting_callback);
         chuni_io_slider_start(other_callback);
         wait_for_calls(2);
         chuni_io_slider_stop();
         chuni_io_slider_stop();
       },
       1},
      {"stop, start, stop",
       [] {
         chuni_io_slider_start(counting_callback);
         wait_for_calls(1);
         chuni_io_slider_stop();
         chuni_io_slider_start(counting_callback);
         wait_for_calls(3);
         chuni_io_slider_stop();
       },
       2},
      {"stop inside the callback, then the host's stop",
       [] {
         const int restores = timer.restores.load();
         stop_on_call = 2;
         chuni_io_slider_start(counting_callback);
         wait_for_stop_inside();
         // The thread has ended its calls but is not joined yet.
         EXPECT_EQ(timer.restores.load(), restores) << "given back before the thread was joined";
         chuni_io_slider_stop();
       },
       1},
      {"stop inside the callback, then the host's start and stop",
       [] {
         stop_on_call = 1;
         chuni_io_slider_start(counting_callback);
         wait_for_stop_inside();
         chuni_io_slider_start(counting_callback);
         wait_for_calls(3);
         EXPECT_EQ(timer.outstanding.load(), 1);
         chuni_io_slider_stop();
       },
       2},
      {"start inside the callback after a stop inside it",
       [] {
         stop_on_call = 1;
         start_after_stop = true;
         chuni_io_slider_start(counting_callback);
         wait_for_stop_inside();
         chuni_io_slider_stop();
       },
       1},
      {"thread creation fails, then a start that works",
       [] {
         fail_next_thread = true;
         chuni_io_slider_start(counting_callback);
         EXPECT_FALSE(io_context().slider.holds_thread());
         EXPECT_EQ(timer.outstanding.load(), 0) << "kept raised after the failed start";
         chuni_io_slider_stop();
         chuni_io_slider_start(counting_callback);
         wait_for_calls(2);
         chuni_io_slider_stop();
       },
       // The failed start's raise is given back at once; the count is of raises.
       2},
      {"start before the block is published",
       [] {
         // The thread ends at once, without a call, and stays until the stop.
         const SharedInputHolder* holder = testkit::process_shared_input();
         io_context().session.take_back(holder);
         chuni_io_slider_start(counting_callback);
         chuni_io_slider_start(counting_callback);
         std::this_thread::sleep_for(5ms);
         EXPECT_EQ(calls.load(), 0);
         chuni_io_slider_stop();
         io_context().session.publish(holder);
       },
       1},
  };
  return table;
}

class SliderTimerResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    SharedInputHolder* holder = testkit::process_shared_input();
    ASSERT_NE(holder, nullptr);
    io_context().session.publish(holder);
    chuni_io_slider_stop();
    reset();
  }

  static void reset() {
    timer.reset();
    calls = 0;
    fewest_outstanding_in_call = 1000;
    stop_on_call = 0;
    start_after_stop = false;
    stop_inside_returned = false;
    fail_next_thread = false;
  }

  static void expect_balanced(int raises) {
    EXPECT_EQ(timer.raises.load(), raises);
    EXPECT_EQ(timer.restores.load(), timer.raises.load()) << "raises and restores differ";
    EXPECT_LE(timer.most_outstanding.load(), 1) << "more than one raise outstanding";
    EXPECT_EQ(timer.unmatched_restores.load(), 0) << "a restore without a raise";
    if (calls.load() > 0) {
      EXPECT_EQ(fewest_outstanding_in_call.load(), 1) << "a callback ran without the raise";
    }
  }

  testkit::Watchdog watchdog_{120s, "a slider start or stop"};
};

TEST_F(SliderTimerResolution, EverySequenceEndsBalanced) {
  for (const Sequence& sequence : sequences()) {
    SCOPED_TRACE(sequence.name);
    reset();
    sequence.run();
    expect_balanced(sequence.threads);
    EXPECT_FALSE(io_context().slider.holds_thread());
  }
  // And the sequences one after another, with nothing in between.
  reset();
  int threads = 0;
  for (const Sequence& sequence : sequences()) {
    SCOPED_TRACE(std::string("in a row: ") + sequence.name);
    calls = 0;
    stop_on_call = 0;
    start_after_stop = false;
    stop_inside_returned = false;
    sequence.run();
    threads += sequence.threads;
  }
  expect_balanced(threads);
}

// Host threads that start and stop at random at once, with a callback that now and
// then stops the slider itself: never two raises at once, and equal in the end.
TEST_F(SliderTimerResolution, ConcurrentStartsAndStopsStayBalanced) {
  constexpr int HOST_THREADS = 4;
  constexpr int ROUNDS = 300;
  std::vector<std::thread> hosts;
  for (int t = 0; t < HOST_THREADS; ++t) {
    hosts.emplace_back([t] {
      std::mt19937 random(1234u + static_cast<unsigned>(t));
      for (int round = 0; round < ROUNDS; ++round) {
        switch (random() % 3) {
          case 0: chuni_io_slider_start(counting_callback); break;
          case 1: chuni_io_slider_start(self_stopping_callback); break;
          default: chuni_io_slider_stop(); break;
        }
        if (random() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 1500));
      }
    });
  }
  for (std::thread& host : hosts) host.join();
  chuni_io_slider_stop();
  std::printf("%d raises, %d restores, at most %d outstanding\n", timer.raises.load(), timer.restores.load(),
              timer.most_outstanding.load());
  EXPECT_GT(timer.raises.load(), 1) << "the rounds never started a thread";
  EXPECT_EQ(timer.restores.load(), timer.raises.load());
  EXPECT_LE(timer.most_outstanding.load(), 1);
  EXPECT_EQ(timer.unmatched_restores.load(), 0);
  EXPECT_FALSE(io_context().slider.holds_thread());
}

}  // namespace

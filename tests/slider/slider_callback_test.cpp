// The slider entry points called from inside the host's slider callback, which
// runs on the slider thread itself: a stop there must end the calls and return
// without waiting for its own thread, and the thread must still be joined later,
// by the next start or stop from a host thread. Many rounds, with the process's
// threads and memory compared before and after. Uses a block it publishes itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "exports.hpp"
#include "io_context.hpp"
#include "shared_input.hpp"
#include "test_support.hpp"

#if defined(_WIN32)
#include <windows.h>
// windows.h must come first.
#include <tlhelp32.h>
#else
#include <filesystem>
#include <fstream>
#include <unistd.h>
#endif

namespace {

using namespace lumenport;
using namespace std::chrono_literals;
using lumenport::testkit::eventually;

void publish_block() { ASSERT_TRUE(testkit::publish_process_shared_input()); }


// What the process holds: live threads, and address space in use. A slider
// thread that is never joined keeps its 2 MiB stack natively; on Windows its
// handle stays open.
struct Footprint {
  long threads = 0;
  long long virtual_bytes = 0;
  long handles = -1;  // -1 where it cannot be read
};

Footprint footprint() {
  Footprint result;
#if defined(_WIN32)
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot != INVALID_HANDLE_VALUE) {
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
      if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++result.threads;
    }
    CloseHandle(snapshot);
  }
  MEMORY_BASIC_INFORMATION region{};
  for (const char* address = nullptr; VirtualQuery(address, &region, sizeof(region)) == sizeof(region);
       address = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
    if (region.State != MEM_FREE) result.virtual_bytes += static_cast<long long>(region.RegionSize);
    if (region.RegionSize == 0) break;
  }
  DWORD handles = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &handles) && handles > 0) result.handles = static_cast<long>(handles);
#else
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    (void)task;
    ++result.threads;
  }
  std::ifstream statm("/proc/self/statm");
  long long pages = 0;
  statm >> pages;
  result.virtual_bytes = pages * sysconf(_SC_PAGESIZE);
#endif
  return result;
}

// Room for the allocator and the thread stack cache to settle; far below what the
// rounds below leak when each keeps an unjoined thread (2 MiB of stack apiece).
constexpr long long VIRTUAL_SLACK = 24ll << 20;

void expect_footprint_back_at(const Footprint& before) {
  // A thread that was joined can stay listed a moment longer while the system
  // finishes its exit (in the baseline too); one still running stays listed.
  Footprint after = footprint();
  (void)eventually([&] {
    after = footprint();
    return after.threads <= before.threads;
  });
  std::printf("threads %ld -> %ld, address space %lld -> %lld MiB, handles %ld -> %ld\n", before.threads,
              after.threads, before.virtual_bytes >> 20, after.virtual_bytes >> 20, before.handles, after.handles);
  EXPECT_LE(after.threads, before.threads) << "slider threads were left running";
  EXPECT_LE(after.virtual_bytes, before.virtual_bytes + VIRTUAL_SLACK)
      << "address space grew from " << (before.virtual_bytes >> 20) << " MiB to " << (after.virtual_bytes >> 20)
      << " MiB";
  if (before.handles >= 0 && after.handles >= 0) {
    EXPECT_LE(after.handles, before.handles + 4) << "thread handles were left open";
  }
}

// The callbacks' record. A plain function pointer is all the host can pass.
struct Script {
  // On which call the callback stops the slider (0: never).
  std::atomic<int> stop_on_call{0};
  // What the callback does right after its stop: start the slider again with
  // second_callback, and stay in the call this long.
  std::atomic<bool> start_after_stop{false};
  std::atomic<int> linger_ms{0};
  // How long the stopping call waits before its stop.
  std::atomic<int> delay_before_stop_us{0};

  std::atomic<int> first_calls{0};
  std::atomic<int> second_calls{0};
  std::atomic<bool> first_inside{false};
  std::atomic<bool> stop_returned{false};
  std::atomic<bool> start_returned{false};
  std::atomic<int> overlapping{0};

  void reset() {
    first_calls = 0;
    second_calls = 0;
    first_inside = false;
    stop_returned = false;
    start_returned = false;
    overlapping = 0;
  }
};
Script script;

void second_callback(const std::uint8_t*) {
  if (script.first_inside.load()) script.overlapping.fetch_add(1);
  script.second_calls.fetch_add(1);
}

void first_callback(const std::uint8_t*) {
  if (script.first_inside.exchange(true)) script.overlapping.fetch_add(1);
  const int call = script.first_calls.fetch_add(1) + 1;
  if (call == script.stop_on_call.load()) {
    if (int delay = script.delay_before_stop_us.load(); delay > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(delay));
    }
    chuni_io_slider_stop();
    script.stop_returned = true;
    if (script.start_after_stop.load()) {
      chuni_io_slider_start(second_callback);
      script.start_returned = true;
    }
    if (int linger = script.linger_ms.load(); linger > 0) std::this_thread::sleep_for(std::chrono::milliseconds(linger));
  }
  script.first_inside = false;
}

// A callback that asks for a start on every call, of a callback of its own or of
// itself.
std::atomic<int> restarting_calls{0};
void restarting_callback(const std::uint8_t*) {
  restarting_calls.fetch_add(1);
  chuni_io_slider_start(restarting_calls.load() % 2 == 0 ? second_callback : restarting_callback);
}

class SliderFromCallback : public ::testing::Test {
 protected:
  void SetUp() override {
    publish_block();
    script.stop_on_call = 0;
    script.start_after_stop = false;
    script.linger_ms = 0;
    script.delay_before_stop_us = 0;
    script.reset();
    // One start and stop first, so that what a first thread leaves for good
    // (the thread stack cache, the runtime's own threads) is in the baseline.
    chuni_io_slider_start(first_callback);
    ASSERT_TRUE(eventually([] { return script.first_calls.load() > 0; }));
    chuni_io_slider_stop();
    script.reset();
    {
      // GoogleTest on Windows keeps a watcher thread for each thread that first
      // uses its per-thread state, as SCOPED_TRACE does.
      SCOPED_TRACE("baseline");
    }
    baseline_ = footprint();
  }

  static void wait_for_stop_inside() {
    if (!eventually([] { return script.stop_returned.load(); }, 30000ms)) {
      // The slider thread is stuck: no later start or stop can return.
      testkit::abort_process("the stop inside the slider callback did not return");
    }
  }

  // Waits for the stop inside the callback, then checks that no call follows it.
  static void expect_stop_inside_returns(int calls) {
    wait_for_stop_inside();
    EXPECT_TRUE(eventually([] { return !script.first_inside.load(); }));
    std::this_thread::sleep_for(3ms);
    EXPECT_EQ(script.first_calls.load(), calls) << "a call came after the stop inside the callback";
    EXPECT_FALSE(io_context().slider.running());
  }

  // Before the baseline: its thread is one of the process's.
  testkit::Watchdog watchdog_{120s, "a slider start or stop"};
  Footprint baseline_;
};

// How a round ends after the stop inside the callback: with the host's stop, or
// with nothing, so that the next round's start finds the stopped thread.
enum class RoundEnd { HostStop, NextStart };

TEST_F(SliderFromCallback, StopInsideEndsTheCallsAndTheThreadIsJoinedLater) {
  constexpr int ROUNDS = 200;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    script.reset();
    // The first call, and a later one.
    script.stop_on_call = round % 2 == 0 ? 1 : 3;
    chuni_io_slider_start(first_callback);
    expect_stop_inside_returns(script.stop_on_call.load());
    const RoundEnd end = round % 4 < 2 ? RoundEnd::HostStop : RoundEnd::NextStart;
    if (end == RoundEnd::HostStop) {
      chuni_io_slider_stop();
      EXPECT_FALSE(io_context().slider.holds_thread());
      chuni_io_slider_stop();  // and a second one finds nothing to do
    }
    if (::testing::Test::HasFailure()) break;
  }
  chuni_io_slider_stop();
  EXPECT_FALSE(io_context().slider.holds_thread());
  expect_footprint_back_at(baseline_);

  // Host threads start and stop as before.
  script.reset();
  script.stop_on_call = 0;
  chuni_io_slider_start(first_callback);
  EXPECT_TRUE(eventually([] { return script.first_calls.load() >= 3; }));
  chuni_io_slider_stop();
  const int at_stop = script.first_calls.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(script.first_calls.load(), at_stop);
}

TEST_F(SliderFromCallback, HostStartRightAfterAStopInsideRunsTheNewCallbackAfterTheOldCallReturns) {
  // The old call stays open a while after its stop; the host's start comes at once.
  script.linger_ms = 5;
  constexpr int ROUNDS = 50;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    script.reset();
    script.stop_on_call = 1;
    chuni_io_slider_start(first_callback);
    wait_for_stop_inside();
    chuni_io_slider_start(second_callback);
    EXPECT_TRUE(eventually([] { return script.second_calls.load() >= 2; })) << "the host's start was ignored";
    chuni_io_slider_stop();
    EXPECT_EQ(script.first_calls.load(), 1);
    EXPECT_EQ(script.overlapping.load(), 0) << "the new thread called back while the old call was still running";
    if (::testing::Test::HasFailure()) break;
  }
  expect_footprint_back_at(baseline_);
}

TEST_F(SliderFromCallback, StopsInsideAndFromTheHostAtOnceBothReturn) {
  // The host's stop comes while the second call is under way, before, at or after
  // that call's own stop, and waits for the slider thread meanwhile.
  script.linger_ms = 1;
  constexpr int ROUNDS = 200;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    script.reset();
    script.stop_on_call = 2;
    script.delay_before_stop_us = 100 * (round % 10);
    chuni_io_slider_start(first_callback);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (script.first_calls.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(script.first_calls.load(), 2);
    chuni_io_slider_stop();
    EXPECT_FALSE(script.first_inside.load()) << "a call was still running when the host's stop returned";
    EXPECT_TRUE(script.stop_returned.load());
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(script.first_calls.load(), 2);
    EXPECT_FALSE(io_context().slider.holds_thread());
    if (::testing::Test::HasFailure()) break;
  }
  expect_footprint_back_at(baseline_);
}

// A start inside the callback is ignored: while the thread runs, as any start
// then is; after a stop inside the same call, because the thread cannot replace
// itself while it is still in the host's call. The host's next start works.
TEST_F(SliderFromCallback, StartInsideIsIgnored) {
  restarting_calls = 0;
  chuni_io_slider_start(restarting_callback);
  ASSERT_TRUE(eventually([] { return restarting_calls.load() >= 10; }));
  chuni_io_slider_stop();
  EXPECT_EQ(script.second_calls.load(), 0);
  const int at_stop = restarting_calls.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(restarting_calls.load(), at_stop);

  constexpr int ROUNDS = 100;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    script.reset();
    script.stop_on_call = 1;
    script.start_after_stop = true;
    chuni_io_slider_start(first_callback);
    expect_stop_inside_returns(1);
    EXPECT_TRUE(script.start_returned.load());
    EXPECT_EQ(script.second_calls.load(), 0) << "the start inside the callback started a thread";
    if (round % 2 == 0) chuni_io_slider_stop();
    // The host's own start after it calls back.
    script.start_after_stop = false;
    chuni_io_slider_start(second_callback);
    EXPECT_TRUE(eventually([] { return script.second_calls.load() >= 2; }));
    chuni_io_slider_stop();
    EXPECT_EQ(script.first_calls.load(), 1);
    if (::testing::Test::HasFailure()) break;
  }
  expect_footprint_back_at(baseline_);
}

}  // namespace

// The slider thread on a Windows without ntdll's address wait (Windows 7): the
// platform seam's lookup hook (platform_testing.hpp) finds neither
// RtlWaitOnAddress nor RtlWakeAddressSingle, so every wait is a sleep_ms in
// whole milliseconds that no report ends. What the loop asks of those sleeps is
// checked, not how long they took: with reports streaming at 1 kHz, each one
// asks for at most the 1 ms of the grid (a 2 ms sleep halves the rate), and the
// reports still reach the callback. Windows only; uses a block it publishes itself.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

#include "exports.hpp"
#include "io_context.hpp"
#include "platform.hpp"
#include "platform_testing.hpp"
#include "shared_input.hpp"
#include "slider_pacing.hpp"
#include "slider_counter.hpp"
#include "test_support.hpp"

namespace {

using namespace lumenport;

// Set by the callback: the thread it runs on is the slider thread.
thread_local bool on_slider_thread = false;

// The slider thread's sleeps.
std::atomic<int> slider_sleeps{0};
std::atomic<std::uint32_t> longest_slider_sleep_ms{0};

void note_sleep(std::uint32_t milliseconds) {
  if (!on_slider_thread) return;
  slider_sleeps.fetch_add(1);
  std::uint32_t longest = longest_slider_sleep_ms.load();
  while (milliseconds > longest && !longest_slider_sleep_ms.compare_exchange_weak(longest, milliseconds)) {
  }
}

void* without_address_wait(const char* library, const char* name, platform::seam::SystemFunction find) {
  if (std::strcmp(library, "ntdll.dll") == 0 && std::strncmp(name, "RtlW", 4) == 0) return nullptr;
  return find(library, name);
}

constexpr platform::seam::Hooks HOOKS{
    .sleep_ms = note_sleep,
    .system_function = without_address_wait,
};
// Before the library's first wait, which looks the functions up once.
[[maybe_unused]] const bool hooks_installed = (platform::seam::install(&HOOKS), true);

using testkit::COUNTER_BITS;
using testkit::land;

std::atomic<int> calls{0};
std::atomic<std::uint32_t> latest{0xFFFFFFFFu};

void on_slider(const std::uint8_t* cells) {
  on_slider_thread = true;
  latest.store(testkit::counter_in(cells), std::memory_order_release);
  calls.fetch_add(1);
}

struct StreamCase {
  const char* name;
  // Between two reports; 0: no reports at all.
  std::uint64_t spacing_ns;
};

void PrintTo(const StreamCase& stream, std::ostream* out) { *out << stream.name; }

class SliderWithoutAddressWait : public ::testing::TestWithParam<StreamCase> {};

TEST_P(SliderWithoutAddressWait, SleepsNoLongerThanTheGridAndShowsTheReports) {
  ASSERT_FALSE(platform::word_wake_ends_waits()) << "the lookup hook did not take the address wait away";
  ASSERT_TRUE(testkit::publish_process_shared_input());
  testkit::Watchdog watchdog(std::chrono::seconds(120), "the slider under the fallback");
  land(0);
  slider_sleeps = 0;
  longest_slider_sleep_ms = 0;
  calls = 0;
  latest = 0xFFFFFFFFu;

  chuni_io_slider_start(on_slider);
  ASSERT_TRUE(testkit::eventually([] { return latest.load(std::memory_order_acquire) == 0; })) << "no callback";
  const int calls_before = calls.load();
  const std::uint64_t began = platform::monotonic_ns();
  constexpr std::uint32_t kReports = 500;
  const std::uint64_t spacing = GetParam().spacing_ns;
  std::uint32_t last = 0;
  if (spacing == 0) {
    platform::sleep_until_ns(platform::monotonic_ns() + kReports * slider_pacing::PERIOD_NS);
  } else {
    std::uint64_t next = platform::monotonic_ns();
    for (std::uint32_t i = 1; i <= kReports; ++i) {
      next += spacing;
      platform::sleep_until_ns(next);
      last = i % (1u << COUNTER_BITS);
      land(last);
    }
  }
  // For the reader, not checked: how many passes the span got.
  std::printf("%d callbacks in %llu ms\n", calls.load() - calls_before,
              static_cast<unsigned long long>((platform::monotonic_ns() - began) / 1000000u));
  // No report ends a wait, and none is lost: the next pass shows it.
  const bool last_seen = testkit::eventually([&] { return latest.load(std::memory_order_acquire) == last; });
  chuni_io_slider_stop();

  EXPECT_TRUE(last_seen) << "the last report never reached the callback";
  EXPECT_GE(calls.load(), 2);
  EXPECT_GT(slider_sleeps.load(), 0) << "the slider thread never slept through sleep_ms";
  EXPECT_LE(longest_slider_sleep_ms.load(), 1u) << "of " << slider_sleeps.load() << " sleeps, " << calls.load()
                                                << " callbacks";
}

INSTANTIATE_TEST_SUITE_P(Streams, SliderWithoutAddressWait,
                         ::testing::Values(StreamCase{"NoReports", 0}, StreamCase{"Every1ms", 1000000},
                                           StreamCase{"Every300us", 300000}),
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

}  // namespace

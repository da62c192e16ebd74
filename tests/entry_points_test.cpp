// The host's entry points in one process, with a shared block that the test
// publishes itself (no controller needed).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "exports.hpp"
#include "io_context.hpp"
#include "led_output.hpp"
#include "platform_testing.hpp"
#include "shared_input.hpp"
#include "slider_pacing.hpp"
#include "test_support.hpp"

namespace {

using namespace lumenport;
using shared_block::load_byte;
using shared_block::store_byte;

// Callbacks are plain C functions: they report into these.
std::atomic<int> first_calls{0};
std::atomic<int> second_calls{0};
std::mutex seen_lock;
std::vector<std::uint8_t> last_seen;
void first_callback(const std::uint8_t* cells) {
  {
    std::lock_guard<std::mutex> lock(seen_lock);
    last_seen.assign(cells, cells + 32);
  }
  // Counted only after the cells are stored, so a test that sees the count reach N finds last_seen
  // filled by call N or a later one.
  first_calls.fetch_add(1);
}
void second_callback(const std::uint8_t*) { second_calls.fetch_add(1); }

using lumenport::testkit::eventually;

// The block this process's entry points read, published once.
std::uint8_t* published_block() {
  static std::uint8_t* base = [] {
    SharedInputHolder* holder = testkit::process_shared_input();
    EXPECT_NE(holder, nullptr);
    io_context().session.publish(holder);
    return holder != nullptr ? holder->handle.base() : nullptr;
  }();
  return base;
}

void write_report(std::initializer_list<std::pair<int, std::uint8_t>> bytes) {
  std::uint8_t* block = published_block();
  // Clears the report's 11 bytes first, so that nothing stays from an earlier test and offsets not
  // listed read as zero.
  for (int offset = 0; offset < 11; ++offset) store_byte(block + offset, 0);
  for (auto [offset, value] : bytes) store_byte(block + offset, value);
}

TEST(FixedAnswers, ApiVersionAndSliderInit) {
  EXPECT_EQ(chuni_io_get_api_version(), 0x0102);
  EXPECT_EQ(chuni_io_slider_init(), 0);
  EXPECT_EQ(chuni_io_led_init(), 0);
}

// Runs before anything in this process publishes a block.
TEST(BeforePublication, PollCoinAndSliderDoNothing) {
  ASSERT_EQ(io_context().session.shared_input(), nullptr);
  std::uint8_t buttons = 0xAA, sensors = 0xBB;
  std::uint16_t coins = 0x1234;
#if !defined(_WIN32)
  platform::set_key_state(49, true);
  platform::set_key_state(51, true);
#endif
  chuni_io_jvs_poll(&buttons, &sensors);
  chuni_io_jvs_read_coin_counter(&coins);
#if !defined(_WIN32)
  platform::set_key_state(49, false);
  platform::set_key_state(51, false);
#endif
  EXPECT_EQ(buttons, 0xAA);
  EXPECT_EQ(sensors, 0xBB);
  EXPECT_EQ(coins, 0x1234);
  EXPECT_FALSE(io_context().key_bindings.is_full());  // keys are not even consulted
  EXPECT_EQ(io_context().coins.total(), 0);

  // A slider thread started now ends at once without a call, and keeps its slot.
  first_calls = 0;
  second_calls = 0;
  chuni_io_slider_start(first_callback);
  chuni_io_slider_start(second_callback);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(io_context().slider.holds_thread());
  EXPECT_EQ(first_calls.load(), 0);
  EXPECT_EQ(second_calls.load(), 0);
  chuni_io_slider_stop();
  EXPECT_FALSE(io_context().slider.holds_thread());
  EXPECT_FALSE(io_context().slider.running());

  // Once a block is there, a new start calls back.
  published_block();
  chuni_io_slider_start(first_callback);
  EXPECT_TRUE(eventually([] { return first_calls.load() > 3; }));
  chuni_io_slider_stop();
}

TEST(LedWithoutController, ReturnsWithoutTakingTheLock) {
  ASSERT_FALSE(io_context().session.linked());
  std::vector<std::uint8_t> rgb(183, 0x55);
  std::unique_lock<platform::Lock> held(led_output().lock_for_testing());
  // Would block forever if either took the lock.
  chuni_io_slider_set_leds(rgb.data());
  chuni_io_led_set_colors(0, rgb.data());
  chuni_io_slider_set_leds(nullptr);
  chuni_io_led_set_colors(1, nullptr);
  held.unlock();
  const zidozuze_v1::LedFrame frame = led_output().frame();
  for (std::size_t i = 3; i < 240; ++i) EXPECT_EQ(frame.bytes[i], 0) << i;
}

TEST(SliderControl, NullCallbackAndStopWithoutStart) {
  chuni_io_slider_stop();  // returns at once
  chuni_io_slider_start(nullptr);
  EXPECT_FALSE(io_context().slider.holds_thread());
  EXPECT_FALSE(io_context().slider.running());
}

TEST(SliderControl, SecondStartKeepsTheFirstCallbackAndStopEndsTheCalls) {
  // Two single bits must light exactly two cells, 0 and 30, and leave the other 30 at zero.
  write_report({{4, 0x04}, {8, 0x01}});
  first_calls = 0;
  second_calls = 0;
  chuni_io_slider_start(first_callback);
  chuni_io_slider_start(second_callback);
  ASSERT_TRUE(eventually([] { return first_calls.load() >= 5; }));
  chuni_io_slider_stop();
  {
    std::lock_guard<std::mutex> lock(seen_lock);
    std::vector<std::uint8_t> expected(32, 0);
    expected[30] = 255;
    expected[0] = 255;
    EXPECT_EQ(last_seen, expected);
  }
  // The stop has joined the thread, so the count is final; the pause of some thirty periods gives
  // a stray call time to show.
  int calls_at_stop = first_calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(first_calls.load(), calls_at_stop);
  EXPECT_EQ(second_calls.load(), 0);
}

TEST(SliderControl, CallbackFollowsTheBlock) {
  write_report({});
  first_calls = 0;
  chuni_io_slider_start(first_callback);
  // Two finished calls mean that last_seen already comes from the all-zero report, so the match
  // below cannot be left over from an earlier test.
  ASSERT_TRUE(eventually([] { return first_calls.load() >= 2; }));
  // The bytes change one by one under a running thread, so a pass may decode a mixture; the check
  // waits for one that saw all five.
  for (int offset = 4; offset <= 8; ++offset) store_byte(published_block() + offset, 0xFF);
  bool all_touched = eventually([] {
    std::lock_guard<std::mutex> lock(seen_lock);
    return last_seen == std::vector<std::uint8_t>(32, 255);
  });
  chuni_io_slider_stop();
  EXPECT_TRUE(all_touched);
}

// Times of the first calls, kept by the callback without allocating.
constexpr int TIMED_CALLS = 400;
std::chrono::steady_clock::time_point call_times[TIMED_CALLS];
std::atomic<int> timed_calls{0};
void timing_callback(const std::uint8_t*) {
  // Only the slider thread advances the counter during a run, so a relaxed load is enough. The
  // release store publishes the time just written to the test's acquire load. Calls past the end
  // of the array are counted but not timed.
  int index = timed_calls.load(std::memory_order_relaxed);
  if (index < TIMED_CALLS) call_times[index] = std::chrono::steady_clock::now();
  timed_calls.store(index + 1, std::memory_order_release);
}

// With no reports coming, the passes run on the 1 ms grid. The bounds are wide
// enough for a loaded 2-core machine, where a thread that is not scheduled at
// once makes some intervals longer and the one after it shorter, yet most of
// them stay near the grid's: the median is taken, not the mean or a count in a
// span of time. A period of 10 ms (or Windows' default 15.6 ms tick) fails the
// upper bound; passes at the floor's pace, or a spin, the lower one.
TEST(SliderControl, CallsBackAboutOnceAMillisecond) {
  published_block();
  timed_calls = 0;
  chuni_io_slider_start(timing_callback);
  bool enough = eventually([] { return timed_calls.load(std::memory_order_acquire) >= TIMED_CALLS; },
                           std::chrono::milliseconds(30000));
  chuni_io_slider_stop();
  ASSERT_TRUE(enough) << "the slider stopped calling back";
  const testkit::IntervalStats stats =
      testkit::interval_stats(std::vector<std::chrono::steady_clock::time_point>(call_times, call_times + TIMED_CALLS));
  std::printf("slider period over %d calls: median %.3f ms, p99 %.3f ms, shortest %.3f ms, longest %.3f ms\n",
              TIMED_CALLS, stats.median_ms, stats.p99_ms, stats.sorted_ms.front(), stats.sorted_ms.back());
  RecordProperty("slider_period_median_ms", std::to_string(stats.median_ms));
  RecordProperty("slider_period_p99_ms", std::to_string(stats.p99_ms));
  EXPECT_GE(stats.median_ms, 0.5) << "calls far more often than once a millisecond";
  EXPECT_LE(stats.median_ms, 5.0) << "calls far less often than once a millisecond";
  // The floor lies between the return of one call and the start of the next, so
  // between two starts as well; a load only adds to it.
  EXPECT_GE(stats.sorted_ms.front(), static_cast<double>(slider_pacing::FLOOR_NS) / 1e6)
      << "two calls without the floor between them";
}

TEST(JvsPoll, NullPointersWriteNothing) {
  // This report would give buttons 0x03 and sensors 0x3F, so a write would change either marker.
  // One null pointer also stops the write through the other.
  write_report({{3, 0xFF}, {4, 0xFF}});
  std::uint8_t buttons = 0x77, sensors = 0x66;
  chuni_io_jvs_poll(nullptr, &sensors);
  chuni_io_jvs_poll(&buttons, nullptr);
  chuni_io_jvs_poll(nullptr, nullptr);
  EXPECT_EQ(buttons, 0x77);
  EXPECT_EQ(sensors, 0x66);
}

TEST(JvsPoll, ReplacesTheHostsBytesFromTheReport) {
  struct Case {
    std::uint8_t byte3, byte4, buttons, sensors;
  };
  // Buttons come from byte 3, where 0x08 gives bit 0 and 0x04 gives bit 1. The six sensor flags
  // come from the high half of byte 3 and the low two bits of byte 4, but not in straight order:
  // 0x10 alone gives 0x02. The 0xFC beside it shows that the upper six bits of byte 4 reach no
  // sensor flag.
  const Case cases[] = {{0x0C, 0x00, 0x03, 0x00}, {0x08, 0x00, 0x01, 0x00}, {0xF0, 0x03, 0x00, 0x3F},
                        {0x10, 0xFC, 0x00, 0x02}, {0x00, 0x00, 0x00, 0x00}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.byte3) << "," << int(c.byte4));
    write_report({{3, c.byte3}, {4, c.byte4}});
    std::uint8_t buttons = 0xFF, sensors = 0xFF;  // replaced, not merged
    chuni_io_jvs_poll(&buttons, &sensors);
    EXPECT_EQ(buttons, c.buttons);
    EXPECT_EQ(sensors, c.sensors);
  }
}

#if !defined(_WIN32)
TEST(JvsPoll, KeysOnlyAddButtons) {
  struct Case {
    std::uint8_t byte3;
    bool test_key, service_key;
    std::uint8_t buttons;
  };
  // Keys are ORed onto the report's buttons: byte 0x04 gives 0x02, and the test key adds 0x01 to
  // make 0x03.
  const Case cases[] = {{0x00, true, false, 0x01}, {0x00, false, true, 0x02}, {0x00, true, true, 0x03},
                        {0x08, false, false, 0x01}, {0x04, true, false, 0x03}, {0x00, false, false, 0x00}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.byte3) << c.test_key << c.service_key);
    write_report({{3, c.byte3}});
    platform::set_key_state(49, c.test_key);
    platform::set_key_state(50, c.service_key);
    std::uint8_t buttons = 0, sensors = 0xFF;
    chuni_io_jvs_poll(&buttons, &sensors);
    EXPECT_EQ(buttons, c.buttons);
    EXPECT_EQ(sensors, 0);  // no key drives a sensor flag
  }
  platform::set_key_state(49, false);
  platform::set_key_state(50, false);
}

TEST(CoinCounter, OnePressOneCoinAndTheCountWraps) {
  published_block();
  std::uint16_t coins = 0;
  auto read = [&] {
    chuni_io_jvs_read_coin_counter(&coins);
    return coins;
  };
  // Counts are compared with this start value, since earlier tests in the process may have added
  // coins.
  const std::uint16_t start = read();

  platform::set_key_state(51, true);
  for (int call = 0; call < 100; ++call) read();
  EXPECT_EQ(coins, static_cast<std::uint16_t>(start + 1));  // held across 100 calls

  platform::set_key_state(51, false);
  // The release has to be seen by a read; without it the next press would look like the same long
  // hold and add nothing.
  read();
  platform::set_key_state(51, true);
  read();
  EXPECT_EQ(coins, static_cast<std::uint16_t>(start + 2));  // pressed, released, pressed
  platform::set_key_state(51, false);
  read();

  // Two coins are already counted, so 65534 more make 65536, which brings the 16-bit count back to
  // start.
  for (int press = 0; press < 65536 - 2; ++press) {
    platform::set_key_state(51, true);
    read();
    platform::set_key_state(51, false);
    read();
  }
  EXPECT_EQ(coins, start);  // 65536 coins later the count reads the same again
}

TEST(CoinCounter, TheIniRebindsTheCoinKey) {
  // The bindings are read at their first use, from the current directory.
  ASSERT_FALSE(io_context().key_bindings.is_full());
  testkit::TempDirectory directory;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(directory.path());
  testkit::write_file("segatools.ini", "[io3]\ncoin=13\n");
  // Without a block the coin read would not consult the keys, and so would not load the bindings
  // from the ini.
  published_block();
  std::uint16_t before = 0, after_three = 0, after_enter = 0;
  // This first read loads the bindings, so it must come while the temporary directory is current;
  // the later reads show that they are kept after the directory is restored.
  chuni_io_jvs_read_coin_counter(&before);
  std::filesystem::current_path(previous);

  platform::set_key_state(51, true);  // the default coin key no longer counts
  chuni_io_jvs_read_coin_counter(&after_three);
  platform::set_key_state(51, false);
  platform::set_key_state(13, true);  // Enter does
  chuni_io_jvs_read_coin_counter(&after_enter);
  platform::set_key_state(13, false);
  EXPECT_EQ(after_three, before);
  EXPECT_EQ(after_enter, static_cast<std::uint16_t>(before + 1));
}
#endif

}  // namespace

// Many host threads at once against the emulated controller streaming as fast as
// it can: two concurrent chuni_io_jvs_init calls, then polls, coin reads, both LED
// entry points and slider start/stop from eight threads for a few seconds
// (LUMENPORT_STRESS_SECONDS, default 3). Meant to run under ThreadSanitizer too.
// Also the soak run behind scripts/soak.sh, disabled in the ordinary test run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "usb_support.hpp"
#include "exports.hpp"
#include "io_context.hpp"
#include "platform.hpp"
#include "shared_input.hpp"
#include "test_support.hpp"
#include "virtual_controller.hpp"

namespace {

using namespace lumenport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t COIN_KEY = 51;

// The coin key as the counter's last call saw it.
bool coin_key_seen_down() { return io_context().coins.key_down(); }
constexpr std::size_t FRAME = 240;
constexpr std::size_t SLIDER_BEGIN = 3, BOARD0_BEGIN = 96, BOARD1_BEGIN = 168;

std::chrono::milliseconds stress_time() {
  const char* text = std::getenv("LUMENPORT_STRESS_SECONDS");
  const double seconds = text != nullptr ? std::atof(text) : 3.0;
  return std::chrono::milliseconds(static_cast<long long>(1000 * (seconds > 0 ? seconds : 3.0)));
}

using lumenport::testkit::Records;

// The slider callbacks: each counts its calls and every cell that is neither 0
// nor 255, and all of them count calls that overlap another call.
struct SliderCalls {
  std::atomic<long> calls[2] = {0, 0};
  std::atomic<long> bad_cells{0};
  std::atomic<int> inside{0};
  std::atomic<long> overlapping{0};
};
SliderCalls slider_calls;

template <int Which>
void on_slider(const std::uint8_t* cells) {
  if (slider_calls.inside.fetch_add(1) != 0) slider_calls.overlapping.fetch_add(1);
  slider_calls.calls[Which].fetch_add(1);
  for (int i = 0; i < 32; ++i) {
    if (cells[i] != 0 && cells[i] != 255) slider_calls.bad_cells.fetch_add(1);
  }
  slider_calls.inside.fetch_sub(1);
}

long total_slider_calls() { return slider_calls.calls[0].load() + slider_calls.calls[1].load(); }


// The value a frame section holds throughout, or -1 when it holds several.
int section_value(const Bytes& frame, std::size_t begin, std::size_t end) {
  const bool uniform = std::all_of(frame.begin() + static_cast<long>(begin), frame.begin() + static_cast<long>(end),
                                   [&](std::uint8_t byte) { return byte == frame[begin]; });
  return uniform ? frame[begin] : -1;
}

class Stress : public ::testing::Test {
 protected:
  Stress() {
    platform::set_key_state(COIN_KEY, false);
    testkit::attach_collecting_records(temp_.path());
    // No pause between reports: as many as libusb and the emulator can move.
    controller_.stream_reports(Bytes(11, 0), 0us);
  }

  testkit::TempDirectory temp_;
  virtual_controller::VirtualController controller_;
};

TEST_F(Stress, EightHostThreadsAtOnce) {
  ASSERT_EQ(chuni_io_led_init(), S_OK_RESULT);
  const auto duration = stress_time();
  std::atomic<bool> stop{false};
  std::barrier start_line(9);  // eight host threads and this one, which drives the coin key
  std::atomic<int> init_ok{0}, init_failed{0};
  std::atomic<long> bad_polls{0}, polls{0}, coin_went_back{0}, led_updates{0}, slider_rounds{0};

  auto init_then_poll = [&] {
    start_line.arrive_and_wait();
    (chuni_io_jvs_init() == S_OK_RESULT ? init_ok : init_failed).fetch_add(1);
    while (!stop.load()) {
      std::uint8_t buttons = 0xFF, sensors = 0xFF;
      chuni_io_jvs_poll(&buttons, &sensors);
      if ((buttons & ~0x03) != 0 || (sensors & ~0x3F) != 0) bad_polls.fetch_add(1);
      polls.fetch_add(1);
    }
  };
  auto read_coins = [&] {
    start_line.arrive_and_wait();
    std::uint16_t last = 0;
    while (!stop.load()) {
      std::uint16_t total = last;
      chuni_io_jvs_read_coin_counter(&total);
      if (total < last) coin_went_back.fetch_add(1);
      last = total;
    }
  };
  // Writer w's k-th update fills its section with a value no other update at that
  // moment uses, so a frame holding half of one update and half of another shows
  // two values in one section.
  auto write_leds = [&](int writer) {
    start_line.arrive_and_wait();
    for (int k = 0; !stop.load(); ++k) {
      const auto value = static_cast<std::uint8_t>(1 + (2 * k + writer) % 254);
      // Only an update that starts with the link stored is sure to send a frame.
      const bool linked = io_context().session.linked();
      if (k % 3 == 0) {
        const Bytes rgb(93, value);
        chuni_io_slider_set_leds(rgb.data());
      } else {
        const Bytes rgb(183, value);
        chuni_io_led_set_colors(static_cast<std::uint8_t>(k % 3 - 1), rgb.data());
      }
      if (linked) led_updates.fetch_add(1);
    }
  };
  auto start_stop = [&](auto callback) {
    start_line.arrive_and_wait();
    while (!stop.load()) {
      chuni_io_slider_start(callback);
      std::this_thread::sleep_for(2ms);
      chuni_io_slider_stop();
      slider_rounds.fetch_add(1);
    }
  };

  std::vector<std::thread> host;
  {
    testkit::Watchdog watchdog(duration + 30s, "stress: a host thread");
    host.emplace_back(init_then_poll);
    host.emplace_back(init_then_poll);
    host.emplace_back(read_coins);
    host.emplace_back(read_coins);
    host.emplace_back(write_leds, 0);
    host.emplace_back(write_leds, 1);
    host.emplace_back(start_stop, &on_slider<0>);
    host.emplace_back(start_stop, &on_slider<1>);
    start_line.arrive_and_wait();

    // Coin presses: each held until a reader counted it, then released until a
    // reader saw the key up. Readers never see a count above the presses so far.
    const auto published_by = Clock::now() + 20s;
    while (io_context().session.shared_input() == nullptr && Clock::now() < published_by) {
      std::this_thread::sleep_for(1ms);
    }
    int presses = 0, miscounted = 0;
    const auto end = Clock::now() + duration;
    while (Clock::now() < end) {
      platform::set_key_state(COIN_KEY, true);
      ++presses;
      const auto deadline = Clock::now() + 20s;
      while (io_context().coins.total() < presses && Clock::now() < deadline) std::this_thread::yield();
      std::this_thread::sleep_for(200us);  // more readers see the same press
      platform::set_key_state(COIN_KEY, false);
      while (coin_key_seen_down() && Clock::now() < deadline) std::this_thread::yield();
      std::this_thread::sleep_for(200us);
      if (io_context().coins.total() != presses) ++miscounted;
    }
    stop.store(true);
    for (std::thread& thread : host) thread.join();
    chuni_io_slider_stop();
    std::uint16_t coins = 0;
    chuni_io_jvs_read_coin_counter(&coins);
    EXPECT_EQ(coins, static_cast<std::uint16_t>(presses));
    EXPECT_EQ(miscounted, 0) << "of " << presses << " presses";
    std::printf("stress: %d coin presses, %ld polls, %ld LED updates, %ld slider start/stop rounds, "
                "%ld slider calls, %zu reports delivered in %lld ms\n",
                presses, polls.load(), led_updates.load(), slider_rounds.load(), total_slider_calls(),
                controller_.reports_delivered(), static_cast<long long>(duration.count()));
  }

  EXPECT_EQ(init_ok.load(), 1);
  EXPECT_EQ(init_failed.load(), 1);
  EXPECT_EQ(bad_polls.load(), 0);
  EXPECT_EQ(coin_went_back.load(), 0);
  EXPECT_GT(polls.load(), 0);
  EXPECT_GT(slider_rounds.load(), 0);
  EXPECT_EQ(slider_calls.bad_cells.load(), 0);

  // After the last stop no slider thread is left calling.
  const long calls_after_stop = total_slider_calls();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(total_slider_calls(), calls_after_stop);

  // Every update after the init went out as one whole frame; nothing failed.
  ASSERT_TRUE(controller_.wait_for_out_transfers(static_cast<std::size_t>(led_updates.load()), 20s));
  const auto transfers = controller_.out_transfers();
  EXPECT_GE(transfers.size(), static_cast<std::size_t>(led_updates.load()));
  std::size_t mixed = 0;
  for (const auto& transfer : transfers) {
    const Bytes& frame = transfer.data;
    if (frame.size() != FRAME || frame[0] != 0x42 || frame[1] != 0x4C || frame[2] != 0x00 ||
        section_value(frame, SLIDER_BEGIN, BOARD0_BEGIN) < 0 || section_value(frame, BOARD0_BEGIN, BOARD1_BEGIN) < 0 ||
        section_value(frame, BOARD1_BEGIN, FRAME) < 0) {
      ++mixed;
    }
  }
  EXPECT_EQ(mixed, 0u) << "of " << transfers.size() << " frames";

  // The one refused init is the only record: the two callers raced for the
  // controller, and the loser was refused at its configuration or claim, or found
  // the link stored already.
  // A read that times out is recorded too: with more busy threads than cores the
  // emulator can miss the read period.
  std::vector<std::string> lines;
  std::size_t timeouts = 0;
  for (const std::string& line : Records::instance().all()) {
    if (line == "ERROR lumenport -> Failed to read data from controller: Timeout") {
      ++timeouts;
    } else {
      lines.push_back(line);
    }
  }
  std::printf("stress: %zu read timeouts\n", timeouts);
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  const std::string refused = "ERROR lumenport -> Could not initialize controller: ";
  EXPECT_TRUE(lines[0] == refused + "Busy" || lines[0] == refused + "\"Could not store device handle\"") << lines[0];
}

// Two host threads starting the slider at the same moment, each with its own
// callback, over and over: one slider thread runs, with one of the callbacks,
// and the stop that follows ends it.
TEST_F(Stress, SimultaneousStartsRunOneSliderThread) {
  ASSERT_EQ(chuni_io_jvs_init(), S_OK_RESULT);
  constexpr int ROUNDS = 100;
  int both_called = 0, none_called = 0, calls_after_stop = 0;
  std::barrier together(2);
  for (int round = 0; round < ROUNDS; ++round) {
    const long before[2] = {slider_calls.calls[0].load(), slider_calls.calls[1].load()};
    std::thread other([&] {
      together.arrive_and_wait();
      chuni_io_slider_start(&on_slider<1>);
    });
    together.arrive_and_wait();
    chuni_io_slider_start(&on_slider<0>);
    other.join();
    // Once a callback is called, a while longer for a second thread to show.
    (void)testkit::eventually([&] {
      return slider_calls.calls[0].load() > before[0] || slider_calls.calls[1].load() > before[1];
    });
    std::this_thread::sleep_for(15ms);
    const bool first = slider_calls.calls[0].load() > before[0];
    const bool second = slider_calls.calls[1].load() > before[1];
    both_called += first && second;
    none_called += !first && !second;
    chuni_io_slider_stop();
    const long stopped = total_slider_calls();
    std::this_thread::sleep_for(5ms);
    calls_after_stop += total_slider_calls() != stopped;
  }
  EXPECT_EQ(both_called, 0) << "of " << ROUNDS << " rounds ran both callbacks";
  EXPECT_EQ(none_called, 0) << "of " << ROUNDS << " rounds ran no callback";
  EXPECT_EQ(calls_after_stop, 0);
  EXPECT_EQ(slider_calls.overlapping.load(), 0);
}

// ---- soak: scripts/soak.sh runs this for minutes (LUMENPORT_SOAK_SECONDS) ----

struct Usage {
  long rss_kib = 0;
  long descriptors = 0;
  long threads = 0;
  long library_kib = 0;  // rss_kib less what the emulator keeps of the frames so far
};

Usage current_usage() {
  Usage usage;
  if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      std::sscanf(line, "VmRSS: %ld", &usage.rss_kib);
      std::sscanf(line, "Threads: %ld", &usage.threads);
    }
    std::fclose(status);
  }
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++usage.descriptors;
  }
  return usage;
}

std::atomic<long> soak_refusals{0}, soak_timeouts{0}, soak_other_records{0};
void count_soak_record(const char* text, void* /*context*/) {
  const std::string_view line(text);
  if (line.starts_with("ERROR lumenport -> Could not initialize controller: Busy")) {
    soak_refusals.fetch_add(1);
  } else if (line.starts_with("ERROR lumenport -> Failed to read data from controller: Timeout")) {
    soak_timeouts.fetch_add(1);
  } else {
    soak_other_records.fetch_add(1);
  }
}

// The controller at 1000 reports a second, the host calling every entry point in
// rounds of about a second: polls, coin reads with a press per round, LED updates
// of both kinds, a slider start and stop, and a refused second init. Between
// rounds (slider stopped, no call under way) resident memory, descriptors and
// threads are sampled; after a warm-up none may grow past a small slack.
TEST_F(Stress, DISABLED_SoakEntryPointsStayFlat) {
  platform::set_debug_output_hook(&count_soak_record, nullptr);
  const char* text = std::getenv("LUMENPORT_SOAK_SECONDS");
  const double seconds = text != nullptr ? std::atof(text) : 30.0;
  const auto duration = std::chrono::milliseconds(static_cast<long long>(1000 * seconds));
  controller_.stream_reports(Bytes{0, 0, 0, 0x0C, 0x03, 0x55, 0xAA, 0x55, 0x02, 0, 0}, 1ms);
  ASSERT_EQ(chuni_io_jvs_init(), S_OK_RESULT);
  ASSERT_EQ(chuni_io_slider_init(), S_OK_RESULT);
  ASSERT_EQ(chuni_io_led_init(), S_OK_RESULT);
  ASSERT_EQ(chuni_io_get_api_version(), API_VERSION);
  const auto published_by = Clock::now() + 20s;
  while (io_context().session.shared_input() == nullptr && Clock::now() < published_by) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_NE(io_context().session.shared_input(), nullptr);
  const std::uint8_t* block = io_context().session.shared_input()->handle.base();
  while (shared_block::load_byte(block + 3) != 0x0C && Clock::now() < published_by) std::this_thread::sleep_for(1ms);

  constexpr long RSS_SLACK_KIB = 2048;
  // The emulator keeps every frame it receives: the 240 bytes in a heap block of
  // 256, and the record in a vector of up to twice the records' size.
  constexpr long EMULATOR_BYTES_PER_FRAME = 256 + 2 * static_cast<long>(sizeof(virtual_controller::VirtualController::OutTransfer));
  const auto start = Clock::now();
  const auto warm_up = std::min<Clock::duration>(duration / 5, 10s);
  std::vector<Usage> samples;
  Usage baseline;
  bool have_baseline = false;
  std::size_t baseline_index = 0;
  long rounds = 0, polls = 0, led_updates = 0, refused_inits = 0, bad_polls = 0, rounds_without_reports = 0;
  int presses = 0;
  std::uint16_t coins = 0;
  for (std::uint8_t round_value = 1; Clock::now() - start < duration; ++rounds, ++round_value) {
    const std::size_t delivered_before = controller_.reports_delivered();
    refused_inits += chuni_io_jvs_init() != S_OK_RESULT;
    chuni_io_slider_start(&on_slider<0>);
    const auto round_end = Clock::now() + 1s;
    for (int step = 0; Clock::now() < round_end; ++step) {
      std::uint8_t buttons = 0, sensors = 0;
      chuni_io_jvs_poll(&buttons, &sensors);
      bad_polls += buttons != 0x03 || sensors != 0x30;
      ++polls;
      if (step == 100) {
        platform::set_key_state(COIN_KEY, true);
        ++presses;
      }
      if (step == 200) platform::set_key_state(COIN_KEY, false);
      chuni_io_jvs_read_coin_counter(&coins);
      if (step % 16 == 0) {
        const Bytes rgb(183, static_cast<std::uint8_t>(round_value + step));
        chuni_io_slider_set_leds(rgb.data());
        chuni_io_led_set_colors(static_cast<std::uint8_t>(step / 16 % 2), rgb.data());
        led_updates += 2;
      }
      std::this_thread::sleep_for(1ms);
    }
    chuni_io_slider_stop();
    rounds_without_reports += controller_.reports_delivered() == delivered_before;

    Usage usage = current_usage();
    usage.library_kib = usage.rss_kib - led_updates * EMULATOR_BYTES_PER_FRAME / 1024;
    samples.push_back(usage);
    std::printf("sample %ld: VmRSS %ld KiB (%ld KiB without the emulator's frames), %ld descriptors, %ld threads\n",
                rounds, usage.rss_kib, usage.library_kib, usage.descriptors, usage.threads);
    if (!have_baseline && Clock::now() - start >= warm_up) {
      baseline = usage;
      baseline_index = samples.size() - 1;
      have_baseline = true;
    }
  }
  ASSERT_TRUE(have_baseline);

  Usage highest = baseline;
  for (std::size_t i = baseline_index; i < samples.size(); ++i) {
    const Usage& usage = samples[i];
    highest.rss_kib = std::max(highest.rss_kib, usage.rss_kib);
    highest.library_kib = std::max(highest.library_kib, usage.library_kib);
    highest.descriptors = std::max(highest.descriptors, usage.descriptors);
    highest.threads = std::max(highest.threads, usage.threads);
  }
  const Usage& last = samples.back();
  std::printf("soak: %.0f s, %ld rounds, %ld polls, %d coin presses, %ld LED updates, %ld refused inits, "
              "%ld slider calls, %zu reports delivered, %ld read timeouts\n",
              seconds, rounds, polls, presses, led_updates, refused_inits, total_slider_calls(),
              controller_.reports_delivered(), soak_timeouts.load());
  std::printf("soak: VmRSS KiB first %ld baseline %ld highest %ld last %ld; without the emulator's frames baseline %ld "
              "highest %ld last %ld\n",
              samples.front().rss_kib, baseline.rss_kib, highest.rss_kib, last.rss_kib, baseline.library_kib,
              highest.library_kib, last.library_kib);
  std::printf("soak: descriptors first %ld baseline %ld highest %ld last %ld; threads first %ld baseline %ld highest %ld "
              "last %ld\n",
              samples.front().descriptors,
              baseline.descriptors, highest.descriptors, last.descriptors, samples.front().threads, baseline.threads,
              highest.threads, last.threads);

  EXPECT_LE(highest.library_kib - baseline.library_kib, RSS_SLACK_KIB);
  EXPECT_EQ(highest.descriptors, baseline.descriptors);
  EXPECT_EQ(highest.threads, baseline.threads);
  EXPECT_EQ(coins, static_cast<std::uint16_t>(presses));
  EXPECT_EQ(bad_polls, 0);
  EXPECT_EQ(refused_inits, rounds);
  EXPECT_EQ(soak_refusals.load(), refused_inits);
  EXPECT_EQ(soak_other_records.load(), 0);
  // The emulator holds a conflicting SETCONFIGURATION back for 20 ms (a close may
  // still be on its way to it), and serves no report meanwhile: each refused init
  // may cost the input thread one timed-out read. On a loaded machine the emulator
  // also misses a read period now and then; one read in a hundred is allowed that.
  EXPECT_LE(soak_timeouts.load(),
            refused_inits + static_cast<long>(controller_.reports_delivered() / 100));
  EXPECT_EQ(slider_calls.bad_cells.load(), 0);
  // The input thread read throughout: reports arrived in every round of a second
  // (how many depends on the machine's load).
  EXPECT_EQ(rounds_without_reports, 0) << "of " << rounds << " rounds";
}

}  // namespace

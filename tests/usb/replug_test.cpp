// The controller unplugged and plugged back while the library runs, against the
// emulated controller: the block shows everything released while it is away, the
// LED updates send nothing, and once it is back the input and the whole LED frame
// flow again on a fresh handle, with the old one closed. Also many cycles under
// load, a reopen that is refused for a while, and a stalled input endpoint that is
// let go and opened afresh. A controller that never comes back is input_thread_test's.
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "usb_support.hpp"
#include "exports.hpp"
#include "led_output.hpp"
#include "platform.hpp"
#include "shared_input.hpp"
#include "test_support.hpp"
#include "virtual_controller.hpp"

namespace {

using namespace lumenport;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using virtual_controller::VirtualController;
using Op = VirtualController::Op;

using lumenport::testkit::eventually;
using lumenport::testkit::published_block;
using lumenport::testkit::Records;

const std::string READ_FAILED = "ERROR lumenport -> Failed to read data from controller: ";
const std::string DISCONNECTED = "ERROR lumenport -> Lost connection to controller: waiting for it to come back";
const std::string RECONNECTED = "INFO lumenport -> Reconnected to controller";
const std::string LED_DROPPED = "WARN lumenport -> LED data not sent until the controller is back";
const std::string REOPEN_REFUSED = "ERROR lumenport -> Could not reconnect controller: ";
const std::string STARTED = "INFO lumenport -> Input thread started";

constexpr std::size_t FRAME = 240;
constexpr std::size_t SLIDER_BEGIN = 3, BOARD0_BEGIN = 96, BOARD1_BEGIN = 168;

// Test and service held, sensor flags 0 and 5, slider bits 0 and 31: cells 30 and 1.
const Bytes TOUCHED{0x00, 0x00, 0x00, 0x1C, 0x06, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00};
const Bytes RELEASED(11, 0);

using lumenport::testkit::block_bytes;

using lumenport::testkit::last_cells;
using lumenport::testkit::on_slider;
using lumenport::testkit::slider_view;

Bytes touched_cells() {
  Bytes cells(32, 0);
  cells[30] = cells[1] = 255;
  return cells;
}

Bytes memory_frame() {
  const zidozuze_v1::LedFrame frame = led_output().frame();
  return Bytes(std::begin(frame.bytes), std::end(frame.bytes));
}

std::size_t entries_of(const char* folder) {
  std::size_t count = 0;
  if (DIR* dir = opendir(folder)) {
    while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

std::size_t open_descriptors() { return entries_of("/proc/self/fd"); }
std::size_t threads() { return entries_of("/proc/self/task"); }
std::size_t heap_in_use() { return mallinfo2().uordblks; }

// Handles the library opened on the controller (opens, by the emulator's
// numbers) and those it closed.
std::set<int> handles(const VirtualController& controller, Op op) {
  std::set<int> out;
  for (const auto& event : controller.events()) {
    if (event.op == op) out.insert(event.handle);
  }
  return out;
}

std::size_t claims_accepted(const VirtualController& controller, int handle) {
  std::size_t count = 0;
  for (const auto& event : controller.events()) {
    count += event.op == Op::Claim && event.handle == handle && event.value == 0 && event.error == 0;
  }
  return count;
}

// Info level, so that the return and the dropped LED update are recorded too;
// the controller streams TOUCHED from the start.
class Replug : public ::testing::Test {
 protected:
  Replug() {
    testkit::attach_collecting_records(temp_.path(), "info");
    controller_.stream_reports(TOUCHED, 1ms);
  }

  void start() {
    ASSERT_EQ(chuni_io_jvs_init(), S_OK_RESULT);
    ASSERT_EQ(chuni_io_led_init(), S_OK_RESULT);
    ASSERT_TRUE(eventually([] { return block_bytes() == TOUCHED; }));
  }

  testkit::TempDirectory temp_;
  VirtualController controller_;
};

TEST_F(Replug, UnplugReleasesEverythingAndThePlugBringsInputAndTheWholeFrameBack) {
  start();
  chuni_io_slider_start(&on_slider);
  ASSERT_TRUE(eventually([] { return last_cells() == touched_cells(); }));
  const Bytes slider_before(93, 0x11);
  chuni_io_slider_set_leds(slider_before.data());
  ASSERT_TRUE(controller_.wait_for_out_transfers(1, 20s));

  // The block is cleared before the record is written.
  controller_.unplug();
  ASSERT_TRUE(eventually([] { return Records::instance().count(DISCONNECTED) == 1; }));
  EXPECT_EQ(block_bytes(), RELEASED);
  std::uint8_t buttons = 0xFF, sensors = 0xFF;
  chuni_io_jvs_poll(&buttons, &sensors);
  EXPECT_EQ(buttons, 0);
  EXPECT_EQ(sensors, 0);
  EXPECT_TRUE(eventually([] { return last_cells() == Bytes(32, 0); }));
  // The dead handle was given up: its release failed (the device is gone), it was closed.
  EXPECT_TRUE(eventually([&] { return handles(controller_, Op::Close) == std::set<int>{1}; }));

  // While away, updates go into the frame and nothing is sent; one record for all.
  const Bytes slider_away(93, 0x22);
  Bytes board0(153, 0), board1(183, 0);
  board0[150] = 1, board0[151] = 2, board0[152] = 3;
  board1[180] = 4, board1[181] = 5, board1[182] = 6;
  for (int i = 0; i < 10; ++i) {
    chuni_io_slider_set_leds(slider_away.data());
    chuni_io_led_set_colors(0, board0.data());
  }
  EXPECT_EQ(controller_.out_transfers().size(), 1u);
  EXPECT_EQ(Records::instance().count(LED_DROPPED), 1u);

  // Back: the same block follows the controller, on handle 2, opened as at init.
  controller_.plug();
  ASSERT_TRUE(eventually([] { return Records::instance().count(RECONNECTED) == 1; }));
  ASSERT_TRUE(eventually([] { return block_bytes() == TOUCHED; }));
  ASSERT_TRUE(eventually([] { return last_cells() == touched_cells(); }));
  chuni_io_jvs_poll(&buttons, &sensors);
  EXPECT_EQ(buttons, 0x03);
  EXPECT_EQ(sensors, 0x12);
  EXPECT_EQ(handles(controller_, Op::Open), (std::set<int>{1, 2}));
  EXPECT_EQ(handles(controller_, Op::Close), std::set<int>{1});
  EXPECT_EQ(claims_accepted(controller_, 2), 1u);
  bool configured = false;
  for (const auto& event : controller_.events()) {
    configured |= event.op == Op::SetConfiguration && event.handle == 2 && event.value == 1 && event.error == 0;
  }
  EXPECT_TRUE(configured);

  // The next update sends the whole frame: what was set while away, and this one.
  chuni_io_led_set_colors(1, board1.data());
  ASSERT_TRUE(controller_.wait_for_out_transfers(2, 20s));
  const Bytes sent = controller_.out_transfers().at(1).data;
  EXPECT_EQ(sent, memory_frame());
  ASSERT_EQ(sent.size(), FRAME);
  EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 3), (Bytes{0x42, 0x4C, 0x00}));
  EXPECT_EQ(sent[SLIDER_BEGIN], 0x22);
  EXPECT_EQ(Bytes(sent.begin() + BOARD0_BEGIN, sent.begin() + BOARD0_BEGIN + 3), (Bytes{2, 1, 3}));
  EXPECT_EQ(Bytes(sent.begin() + BOARD1_BEGIN, sent.begin() + BOARD1_BEGIN + 3), (Bytes{5, 4, 6}));
  chuni_io_slider_stop();

  // A second init still fails and leaves the reconnected link working.
  EXPECT_EQ(chuni_io_jvs_init(), E_FAIL_RESULT);
  controller_.set_stream_byte(3, 0x00);
  EXPECT_TRUE(eventually([&] {
    chuni_io_jvs_poll(&buttons, &sensors);
    return buttons == 0 && sensors == 0x10;
  }));

  // What a player sees for one unplug and replug (the second init's failure aside).
  std::vector<std::string> lines = testkit::without_read_timeouts(Records::instance().all());
  lines.erase(std::remove_if(lines.begin(), lines.end(),
                             [](const std::string& line) {
                               return line.rfind("ERROR lumenport -> Could not initialize controller: ", 0) == 0;
                             }),
              lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{STARTED, READ_FAILED + "NoDevice", DISCONNECTED, LED_DROPPED,
                                             RECONNECTED}));
}

// A reopen that the system refuses (another program has the interface, say) is
// said once, however often it is refused, and the next look that succeeds takes it.
TEST_F(Replug, ARefusedReopenIsSaidOnceAndTriedAgain) {
  start();
  controller_.unplug();
  ASSERT_TRUE(eventually([] { return Records::instance().count(DISCONNECTED) == 1; }));
  controller_.refuse_claim(EBUSY, 2);
  const std::size_t claims_before = [&] {
    std::size_t count = 0;
    for (const auto& event : controller_.events()) count += event.op == Op::Claim;
    return count;
  }();
  controller_.plug();
  ASSERT_TRUE(controller_.wait_for_claims(claims_before + 3, 20s));
  ASSERT_TRUE(eventually([] { return Records::instance().count(RECONNECTED) == 1; }));
  EXPECT_TRUE(eventually([] { return block_bytes() == TOUCHED; }));
  EXPECT_EQ(Records::instance().count(REOPEN_REFUSED + "Busy"), 1u);

  // Each refused handle was closed at once; the third one is in use.
  EXPECT_EQ(handles(controller_, Op::Open), (std::set<int>{1, 2, 3, 4}));
  EXPECT_EQ(handles(controller_, Op::Close), (std::set<int>{1, 2, 3}));
  EXPECT_EQ(claims_accepted(controller_, 4), 1u);
  const Bytes rgb(93, 0x33);
  chuni_io_slider_set_leds(rgb.data());
  EXPECT_TRUE(controller_.wait_for_out_transfers(1, 20s));
}

// A stalled input endpoint that does not recover while the controller stays
// plugged in: after half a second of Pipe failures the link is let go and opened
// afresh, which selects the configuration again.
TEST_F(Replug, ALastingRunOfPipeFailuresOpensTheControllerAfresh) {
  start();
  const auto refused = Records::Clock::now();
  controller_.refuse_in_transfers(EPIPE);
  ASSERT_TRUE(eventually([] { return Records::instance().count(DISCONNECTED) == 1; }));
  EXPECT_EQ(block_bytes(), RELEASED);
  // A record is kept when the logger writes it, after it was logged: the run of
  // failures lasted at least from the refusal (less the read that was under way)
  // to the record of the let-go, however slow the machine.
  Records::Clock::time_point let_go{};
  {
    std::lock_guard<std::mutex> guard(Records::instance().lock);
    for (const auto& entry : Records::instance().entries) {
      if (entry.line == DISCONNECTED) let_go = entry.at;
    }
  }
  EXPECT_GE(let_go - refused, 450ms) << "let go before half a second of failures";
  // A run, not the first failure; at most one attempt and record a read period
  // (20 ms, 15 ms counted for the timer's granularity) while it lasted.
  const std::size_t pipe_records = Records::instance().count(READ_FAILED + "Pipe");
  EXPECT_GE(pipe_records, 2u);
  EXPECT_LE(pipe_records, static_cast<std::size_t>((let_go - refused) / 15ms) + 3);

  controller_.refuse_in_transfers(0);
  ASSERT_TRUE(eventually([] { return Records::instance().count(RECONNECTED) == 1; }));
  EXPECT_TRUE(eventually([] { return block_bytes() == TOUCHED; }));
  EXPECT_EQ(handles(controller_, Op::Open), (std::set<int>{1, 2}));
  EXPECT_EQ(handles(controller_, Op::Close), std::set<int>{1});
  EXPECT_EQ(claims_accepted(controller_, 2), 1u);
}

// Twenty cycles with the host streaming LED updates from two threads, polling and
// running the slider: every cycle is seen once each way, LED frames flow after
// every plug, and descriptors, threads and the heap stay where they were.
TEST_F(Replug, TwentyCyclesUnderLoadLeaveNothingBehind) {
  start();
  chuni_io_slider_start(&on_slider);
  std::atomic<bool> stop{false};
  std::atomic<long> updates{0}, bad_polls{0};
  auto host = [&](bool slider) {
    for (int k = 0; !stop.load(); ++k) {
      if (slider) {
        const Bytes rgb(93, static_cast<std::uint8_t>(k));
        chuni_io_slider_set_leds(rgb.data());
      } else {
        const Bytes rgb(153, static_cast<std::uint8_t>(k));
        chuni_io_led_set_colors(0, rgb.data());
      }
      std::uint8_t buttons = 0xFF, sensors = 0xFF;
      chuni_io_jvs_poll(&buttons, &sensors);
      // The controller's report or everything released; while the block is cleared
      // or written, byte 3 of one and byte 4 of the other (sensor 5 is in byte 4).
      const bool whole = (buttons == 0x03 && sensors == 0x12) || (buttons == 0 && sensors == 0);
      const bool torn = (buttons == 0x03 && sensors == 0x02) || (buttons == 0 && sensors == 0x10);
      if (!whole && !torn) bad_polls.fetch_add(1);
      std::uint16_t coins = 0;
      chuni_io_jvs_read_coin_counter(&coins);
      updates.fetch_add(1);
      // About a game's pace: the emulator keeps every frame it receives.
      std::this_thread::sleep_for(5ms);
    }
  };
  std::vector<std::thread> writers;
  writers.emplace_back(host, true);
  writers.emplace_back(host, false);

  constexpr int CYCLES = 20;
  constexpr int SETTLED = 3;  // figures are taken once the first cycles are behind
  std::size_t descriptors = 0, thread_count = 0, heap = 0;
  for (int cycle = 1; cycle <= CYCLES; ++cycle) {
    SCOPED_TRACE(::testing::Message() << "cycle " << cycle);
    controller_.unplug();
    ASSERT_TRUE(eventually([&] { return Records::instance().count(DISCONNECTED) == std::size_t(cycle); }));
    EXPECT_EQ(block_bytes(), RELEASED);
    // The emulator has seen the dead handle closed, and gives up its node at the plug.
    ASSERT_TRUE(eventually([&] { return handles(controller_, Op::Close).size() == std::size_t(cycle); }));
    controller_.plug();
    ASSERT_TRUE(eventually([&] { return Records::instance().count(RECONNECTED) == std::size_t(cycle); }));
    ASSERT_TRUE(eventually([] { return block_bytes() == TOUCHED; }));
    const std::size_t sent = controller_.out_transfers().size();
    ASSERT_TRUE(controller_.wait_for_out_transfers(sent + 2, 20s));
    ASSERT_TRUE(eventually([] { return last_cells() == touched_cells(); }));
    if (cycle == SETTLED) {
      descriptors = open_descriptors();
      thread_count = threads();
      heap = heap_in_use();
    }
  }
  std::printf("after %d cycles: %zu -> %zu descriptors, %zu -> %zu threads, heap %zu -> %zu bytes, %ld updates\n",
              CYCLES, descriptors, open_descriptors(), thread_count, threads(), heap, heap_in_use(), updates.load());
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_EQ(threads(), thread_count);
  // The emulator keeps every frame it received (about 250 bytes each) and every
  // event: that much growth is allowed, a handle or a device list per cycle is not.
  const std::size_t frames_kept = controller_.out_transfers().size();
  EXPECT_LE(heap_in_use(), heap + frames_kept * 400 + (std::size_t{256} << 10));
  stop.store(true);
  for (std::thread& writer : writers) writer.join();
  chuni_io_slider_stop();

  EXPECT_EQ(bad_polls.load(), 0);
  // Every handle but the last was closed; one open per cycle.
  std::set<int> expected_closed;
  for (int handle = 1; handle <= CYCLES; ++handle) expected_closed.insert(handle);
  EXPECT_EQ(handles(controller_, Op::Close), expected_closed);
  EXPECT_EQ(handles(controller_, Op::Open).size(), std::size_t(CYCLES + 1));
  for (const auto& transfer : controller_.out_transfers()) ASSERT_EQ(transfer.data.size(), FRAME);

  // One record each way per cycle; LED writes that met the unplug before the input
  // thread noticed it fail with a record of their own.
  const auto lines = Records::instance().all();
  EXPECT_EQ(Records::instance().count(READ_FAILED + "NoDevice"), std::size_t(CYCLES));
  EXPECT_LE(Records::instance().count(LED_DROPPED), std::size_t(CYCLES));
  for (const std::string& line : lines) {
    EXPECT_TRUE(line == STARTED || line == DISCONNECTED || line == RECONNECTED || line == LED_DROPPED ||
                line == READ_FAILED + "NoDevice" || line == READ_FAILED + "Timeout" ||
                line == "ERROR lumenport -> Could not write slider LED data: NoDevice" ||
                line == "ERROR lumenport -> Could not write RGB LED data: NoDevice")
        << line;
  }
}

}  // namespace

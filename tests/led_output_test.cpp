// The LED entry points against the emulated controller: what goes over the wire
// on 0x03, and what a failed transfer leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "usb_support.hpp"
#include "exports.hpp"
#include "led_output.hpp"
#include "platform.hpp"
#include "test_support.hpp"
#include "virtual_controller.hpp"

namespace {

using namespace lumenport;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t FRAME = 240;
constexpr std::size_t SLIDER_BEGIN = 3, SLIDER_END = 96;
constexpr std::size_t BOARD0_BEGIN = 96, BOARD1_BEGIN = 168;

using lumenport::testkit::Records;

// What the controller should receive: the header once chuni_io_led_init ran, each
// slider LED with its host bytes reversed, each board's colour with its first two
// bytes swapped, 24 times.
struct ExpectedFrame {
  Bytes bytes = Bytes(FRAME, 0);

  void header() {
    bytes[0] = 0x42;
    bytes[1] = 0x4C;
    bytes[2] = 0x00;
  }
  void slider(const Bytes& rgb) {
    for (std::size_t led = 0; led < 31; ++led) {
      bytes[3 + 3 * led] = rgb[3 * led + 2];
      bytes[3 + 3 * led + 1] = rgb[3 * led + 1];
      bytes[3 + 3 * led + 2] = rgb[3 * led];
    }
  }
  void board(std::size_t begin, std::uint8_t first, std::uint8_t second, std::uint8_t third) {
    for (std::size_t led = 0; led < 24; ++led) {
      bytes[begin + 3 * led] = second;
      bytes[begin + 3 * led + 1] = first;
      bytes[begin + 3 * led + 2] = third;
    }
  }
};

Bytes memory_frame() {
  const zidozuze_v1::LedFrame frame = led_output().frame();
  return Bytes(std::begin(frame.bytes), std::end(frame.bytes));
}

class LedOutput : public ::testing::Test {
 protected:
  // The controller exists before chuni_io_jvs_init's libusb_init; the shared block
  // goes to a fresh folder.
  LedOutput() {
    testkit::attach_collecting_records(temp_.path());
    // The input thread reads meanwhile; a stream keeps it from logging timeouts.
    controller_.stream_reports(Bytes(11, 0), 1ms);
    EXPECT_EQ(chuni_io_jvs_init(), S_OK_RESULT);
  }

  // Waits for OUT transfer number `index` (0-based) and returns its bytes.
  Bytes frame(std::size_t index) {
    EXPECT_TRUE(controller_.wait_for_out_transfers(index + 1, 20000ms)) << "no OUT transfer " << index;
    auto transfers = controller_.out_transfers();
    if (transfers.size() <= index) return {};
    EXPECT_EQ(transfers[index].endpoint, 0x03);
    return transfers[index].data;
  }

  // True when no OUT transfer beyond the first `count` arrives within 100 ms.
  bool nothing_sent_after(std::size_t count) { return !controller_.wait_for_out_transfers(count + 1, 100ms); }

  testkit::TempDirectory temp_;
  virtual_controller::VirtualController controller_;
};

Bytes counting_rgb(std::uint8_t start) {
  Bytes rgb(93);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(start + i);
  return rgb;
}

TEST_F(LedOutput, SliderUpdatesSendTheWholeFrameWithTheHeaderOnlyAfterInit) {
  const Bytes before = counting_rgb(0);
  chuni_io_slider_set_leds(before.data());
  ExpectedFrame expected;
  expected.slider(before);
  EXPECT_EQ(frame(0), expected.bytes);

  EXPECT_EQ(chuni_io_led_init(), S_OK_RESULT);
  EXPECT_TRUE(nothing_sent_after(1));  // init only prepares the frame
  const Bytes after = counting_rgb(100);
  chuni_io_slider_set_leds(after.data());
  expected.header();
  expected.slider(after);
  EXPECT_EQ(frame(1), expected.bytes);
  EXPECT_EQ(controller_.out_transfers().size(), 2u);
}

TEST_F(LedOutput, EachBoardTakesOneColourAndOtherBoardsSendNothing) {
  ASSERT_EQ(chuni_io_led_init(), S_OK_RESULT);
  ExpectedFrame expected;
  expected.header();

  // Buffers just long enough for the board's colour, every other byte noise.
  Bytes board0(153, 0xEE);
  board0[150] = 10, board0[151] = 20, board0[152] = 30;
  chuni_io_led_set_colors(0, board0.data());
  expected.board(BOARD0_BEGIN, 10, 20, 30);
  EXPECT_EQ(frame(0), expected.bytes);

  Bytes board1(183, 0xDD);
  board1[180] = 40, board1[181] = 50, board1[182] = 60;
  chuni_io_led_set_colors(1, board1.data());
  expected.board(BOARD1_BEGIN, 40, 50, 60);
  EXPECT_EQ(frame(1), expected.bytes);

  Bytes other(200, 0x77);
  for (std::uint8_t board : {std::uint8_t{2}, std::uint8_t{255}}) {
    SCOPED_TRACE(static_cast<int>(board));
    chuni_io_led_set_colors(board, other.data());
    EXPECT_TRUE(nothing_sent_after(2));
    EXPECT_EQ(memory_frame(), expected.bytes);
  }

  const Bytes rgb = counting_rgb(7);
  chuni_io_slider_set_leds(rgb.data());
  expected.slider(rgb);
  EXPECT_EQ(frame(2), expected.bytes);
}

TEST_F(LedOutput, ConcurrentUpdatesGoOutAsWholeFrames) {
  ASSERT_EQ(chuni_io_led_init(), S_OK_RESULT);
  constexpr int UPDATES = 200;
  // Update k of either kind sets every byte it owns to k + 1, so a frame that mixed
  // two updates of one kind shows two values in that section.
  std::thread slider([] {
    for (int k = 0; k < UPDATES; ++k) {
      const Bytes rgb(93, static_cast<std::uint8_t>(k + 1));
      chuni_io_slider_set_leds(rgb.data());
    }
  });
  std::thread board([] {
    for (int k = 0; k < UPDATES; ++k) {
      const Bytes rgb(153, static_cast<std::uint8_t>(k + 1));
      chuni_io_led_set_colors(0, rgb.data());
    }
  });
  slider.join();
  board.join();

  ASSERT_TRUE(controller_.wait_for_out_transfers(2 * UPDATES, 20000ms));
  const auto transfers = controller_.out_transfers();
  ASSERT_EQ(transfers.size(), static_cast<std::size_t>(2 * UPDATES));

  // The value a section holds throughout, or -1 when it holds several.
  auto section_value = [](const Bytes& frame, std::size_t begin, std::size_t end) {
    const bool uniform = std::all_of(frame.begin() + begin, frame.begin() + end,
                                     [&](std::uint8_t byte) { return byte == frame[begin]; });
    return uniform ? static_cast<int>(frame[begin]) : -1;
  };
  int last_slider = 0, last_board = 0;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "frame " << i);
    const Bytes& frame = transfers[i].data;
    ASSERT_EQ(frame.size(), FRAME);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 3), (Bytes{0x42, 0x4C, 0x00}));
    const int slider_value = section_value(frame, SLIDER_BEGIN, SLIDER_END);
    const int board_value = section_value(frame, BOARD0_BEGIN, BOARD1_BEGIN);
    ASSERT_NE(slider_value, -1);
    ASSERT_NE(board_value, -1);
    EXPECT_EQ(section_value(frame, BOARD1_BEGIN, FRAME), 0);
    // Frames leave in the order their updates took the frame: neither section goes back.
    EXPECT_GE(slider_value, last_slider);
    EXPECT_GE(board_value, last_board);
    last_slider = slider_value;
    last_board = board_value;
  }
  EXPECT_EQ(last_slider, UPDATES);
  EXPECT_EQ(last_board, UPDATES);
}

// A stalled LED endpoint fails every transfer while the controller stays plugged
// in and the input thread keeps reading. What is left to see: one record per
// failed update, the frame in memory keeping every update, and the first transfer
// that is taken again carrying all of them. (An unplug is replug_test's.)
TEST_F(LedOutput, AFailedTransferGivesOneRecordPerUpdateAndKeepsTheFrame) {
  ASSERT_EQ(chuni_io_led_init(), S_OK_RESULT);
  const Bytes first = counting_rgb(1);
  chuni_io_slider_set_leds(first.data());
  ASSERT_FALSE(frame(0).empty());

  controller_.refuse_out_transfers(EPIPE);
  const std::string slider_record = "ERROR lumenport -> Could not write slider LED data: Pipe";
  const std::string board_record = "ERROR lumenport -> Could not write RGB LED data: Pipe";
  const std::string prefix = "ERROR lumenport -> Could not write";

  const Bytes second = counting_rgb(50);
  chuni_io_slider_set_leds(second.data());
  EXPECT_EQ(Records::instance().starting_with(prefix), (std::vector<std::string>{slider_record}));

  Bytes board0(153, 0);
  board0[150] = 1, board0[151] = 2, board0[152] = 3;
  chuni_io_led_set_colors(0, board0.data());
  EXPECT_EQ(Records::instance().starting_with(prefix), (std::vector<std::string>{slider_record, board_record}));

  const Bytes third = counting_rgb(150);
  chuni_io_slider_set_leds(third.data());
  EXPECT_EQ(Records::instance().starting_with(prefix),
            (std::vector<std::string>{slider_record, board_record, slider_record}));

  EXPECT_EQ(controller_.out_transfers().size(), 1u);
  ExpectedFrame expected;
  expected.header();
  expected.slider(third);
  expected.board(BOARD0_BEGIN, 1, 2, 3);
  EXPECT_EQ(memory_frame(), expected.bytes);

  // Taken again: the next update sends every section as it stands.
  controller_.refuse_out_transfers(0);
  Bytes board1(183, 0);
  board1[180] = 7, board1[181] = 8, board1[182] = 9;
  chuni_io_led_set_colors(1, board1.data());
  expected.board(BOARD1_BEGIN, 7, 8, 9);
  EXPECT_EQ(frame(1), expected.bytes);
  EXPECT_EQ(Records::instance().starting_with(prefix).size(), 3u);
}

// Two threads updating the slider at once against a controller that fails every
// transfer: each update gives its own whole record, and the frame ends as one of
// the two last updates left it, never a mix of both.
TEST_F(LedOutput, ConcurrentFailedUpdatesGiveOneRecordEachAndAWholeFrame) {
  ASSERT_EQ(chuni_io_led_init(), S_OK_RESULT);
  controller_.refuse_out_transfers(EPIPE);
  constexpr int UPDATES = 100;
  auto updates = [](int first) {
    for (int k = 0; k < UPDATES; ++k) {
      const Bytes rgb(93, static_cast<std::uint8_t>(first + 2 * k));
      chuni_io_slider_set_leds(rgb.data());
    }
  };
  std::thread odd(updates, 1);
  std::thread even(updates, 2);
  odd.join();
  even.join();

  EXPECT_EQ(Records::instance().starting_with("ERROR lumenport -> Could not write slider LED data: Pipe").size(),
            static_cast<std::size_t>(2 * UPDATES));
  const Bytes frame = memory_frame();
  const std::uint8_t last = frame[SLIDER_BEGIN];
  EXPECT_TRUE(last == 1 + 2 * (UPDATES - 1) || last == 2 + 2 * (UPDATES - 1)) << int(last);
  EXPECT_TRUE(std::all_of(frame.begin() + SLIDER_BEGIN, frame.begin() + SLIDER_END,
                          [&](std::uint8_t byte) { return byte == last; }));
}

// A STALL halts the LED endpoint until the host clears it. The update that meets
// it fails with its record and returns; the input thread clears the halt, a
// control request the system may hold for long (the emulator holds it until
// told), and once that is answered the next update goes out whole. (While the
// clear is held, Linux, like the emulator, holds every other request on the
// handle too, so no update is made meanwhile.)
TEST_F(LedOutput, AHaltedEndpointIsClearedOffTheHostsThreadAndTheNextUpdateGoesOut) {
  ASSERT_EQ(chuni_io_led_init(), S_OK_RESULT);
  const Bytes first = counting_rgb(1);
  chuni_io_slider_set_leds(first.data());
  ASSERT_FALSE(frame(0).empty());

  controller_.hold_clear_halts(true);
  controller_.halt_endpoint(virtual_controller::VirtualController::OUT_ENDPOINT);
  const std::string record = "ERROR lumenport -> Could not write slider LED data: Pipe";
  const std::string prefix = "ERROR lumenport -> Could not write";
  // On a host thread of the test's own: an update that cleared the halt itself
  // would not return while the clear is held.
  auto update = std::async(std::launch::async, [&] { chuni_io_slider_set_leds(counting_rgb(2).data()); });
  ASSERT_EQ(update.wait_for(20s), std::future_status::ready) << "the update waited for the clear";
  EXPECT_TRUE(controller_.wait_for_clear_halt_requests(1, 20000ms)) << "nobody asked for the halt to be cleared";
  EXPECT_TRUE(controller_.halted(virtual_controller::VirtualController::OUT_ENDPOINT));
  EXPECT_EQ(Records::instance().starting_with(prefix), std::vector<std::string>{record});

  controller_.hold_clear_halts(false);
  ASSERT_TRUE(testkit::eventually([&] { return !controller_.halted(virtual_controller::VirtualController::OUT_ENDPOINT); }));
  const Bytes last = counting_rgb(4);
  chuni_io_slider_set_leds(last.data());
  ExpectedFrame expected;
  expected.header();
  expected.slider(last);
  EXPECT_EQ(frame(1), expected.bytes);
  EXPECT_EQ(Records::instance().starting_with(prefix).size(), 1u);
  // The clear went to the handle the library holds, and nothing else was said.
  std::size_t clears = 0;
  for (const auto& event : controller_.events()) {
    if (event.op != virtual_controller::VirtualController::Op::ClearHalt) continue;
    ++clears;
    EXPECT_EQ(event.handle, 1);
    EXPECT_EQ(event.value, virtual_controller::VirtualController::OUT_ENDPOINT);
    EXPECT_EQ(event.error, 0);
  }
  EXPECT_GE(clears, 1u);
  for (const std::string& line : testkit::without_read_timeouts(Records::instance().all())) EXPECT_EQ(line, record);
}

}  // namespace

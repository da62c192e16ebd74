// Building the controller's LED packet from the host's colours.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "backends/zidozuze_v1_led.hpp"

namespace {

using namespace lumenport::zidozuze_v1;

// Checks a 240-byte LED frame that is filled in separate steps: the header in bytes 0 to 2, the
// slider in 3 to 95, board 0 in 96 to 167 and board 1 in 168 to 239. Each step runs on a fresh or
// partly filled frame, and the tests look both at the bytes it owns and at those it must leave
// alone. Source bytes that differ by position show a wrong offset or order.
std::vector<std::uint8_t> counting(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

TEST(LedFrame, HeaderIsWrittenOnlyByItsOwnStep) {
  LedFrame frame;
  std::vector<std::uint8_t> rgb = counting(93);
  // The slider goes in before the header, so the zeros below prove that it starts at byte 3 and
  // leaves the header to its own step.
  write_slider_section(frame, rgb.data());
  EXPECT_EQ(frame.bytes[0], 0);
  EXPECT_EQ(frame.bytes[1], 0);
  EXPECT_EQ(frame.bytes[2], 0);
  write_led_header(frame);
  EXPECT_EQ(frame.bytes[0], 0x42);
  EXPECT_EQ(frame.bytes[1], 0x4C);
  EXPECT_EQ(frame.bytes[2], 0x00);
}

TEST(LedFrame, SliderLedsTakeTheirHostBytesReversed) {
  LedFrame frame;
  std::vector<std::uint8_t> rgb = counting(93);
  write_slider_section(frame, rgb.data());
  EXPECT_EQ(frame.bytes[3], 2);
  EXPECT_EQ(frame.bytes[4], 1);
  EXPECT_EQ(frame.bytes[5], 0);
  EXPECT_EQ(frame.bytes[93], 92);
  EXPECT_EQ(frame.bytes[94], 91);
  EXPECT_EQ(frame.bytes[95], 90);
  // 31 LEDs of 3 bytes use all 93 host bytes: LED 30 puts host bytes 92, 91 and 90 into frame
  // bytes 93 to 95.
  for (std::size_t led = 0; led < 31; ++led) {
    SCOPED_TRACE(led);
    EXPECT_EQ(frame.bytes[3 + 3 * led], rgb[3 * led + 2]);
    EXPECT_EQ(frame.bytes[4 + 3 * led], rgb[3 * led + 1]);
    EXPECT_EQ(frame.bytes[5 + 3 * led], rgb[3 * led]);
  }
  for (std::size_t i = 96; i < 240; ++i) EXPECT_EQ(frame.bytes[i], 0) << i;
}

TEST(LedFrame, BoardsRepeatOneColourWithTheFirstTwoBytesSwapped) {
  struct Case {
    std::uint8_t board;
    std::size_t source;
    std::size_t section;
  };
  for (const Case& c : {Case{0, 150, 96}, Case{1, 180, 168}}) {
    SCOPED_TRACE(int(c.board));
    LedFrame frame;
    // 183 bytes end exactly with board 1's colour at 180 to 182.
    std::vector<std::uint8_t> rgb(183, 0xEE);  // bytes other than the board's colour must not be read into the frame
    rgb[c.source] = 10;
    rgb[c.source + 1] = 20;
    rgb[c.source + 2] = 30;
    ASSERT_TRUE(write_board_section(frame, c.board, rgb.data()));
    for (std::size_t i = 0; i < 240; ++i) {
      std::uint8_t expected = 0;
      if (i >= c.section && i < c.section + 72) {
        // 72 bytes hold 24 copies of the triple, so host 10, 20, 30 repeats as 20, 10, 30.
        const std::uint8_t triple[3] = {20, 10, 30};
        expected = triple[(i - c.section) % 3];
      }
      EXPECT_EQ(frame.bytes[i], expected) << i;
    }
  }
}

TEST(LedFrame, OtherBoardsChangeNothing) {
  for (int board : {2, 3, 255}) {
    SCOPED_TRACE(board);
    LedFrame frame;
    std::vector<std::uint8_t> rgb(183, 0x77);
    EXPECT_FALSE(write_board_section(frame, static_cast<std::uint8_t>(board), rgb.data()));
    for (std::uint8_t byte : frame.bytes) EXPECT_EQ(byte, 0);
  }
}

TEST(LedFrame, SectionsKeepEachOther) {
  LedFrame frame;
  write_led_header(frame);
  std::vector<std::uint8_t> slider(93, 0x11), board(183, 0x22);
  write_slider_section(frame, slider.data());
  write_board_section(frame, 0, board.data());
  write_board_section(frame, 1, board.data());
  // A new slider value tells the second write from the first, while bytes 96 and 239 show that
  // both boards survive it.
  slider.assign(93, 0x33);
  write_slider_section(frame, slider.data());
  EXPECT_EQ(frame.bytes[0], 0x42);
  EXPECT_EQ(frame.bytes[3], 0x33);
  EXPECT_EQ(frame.bytes[96], 0x22);
  EXPECT_EQ(frame.bytes[239], 0x22);
}

}  // namespace

// The controller's LED packet: a 3-byte header, 31 slider LEDs, then one section
// of 24 LEDs for each of the host's two LED boards, 3 bytes per LED in the
// controller's channel order. The whole 240 bytes go out on every update.
#pragma once

#include <cstdint>

#include "zidozuze_v1.hpp"

namespace lumenport::zidozuze_v1 {

inline constexpr std::uint32_t LED_HEADER_LENGTH = 3;
inline constexpr std::uint32_t BYTES_PER_LED = 3;
inline constexpr std::uint32_t SLIDER_LEDS = 31;
inline constexpr std::uint32_t BOARD_LEDS = 24;
inline constexpr std::uint32_t SLIDER_SECTION_LENGTH = SLIDER_LEDS * BYTES_PER_LED;
inline constexpr std::uint32_t BOARD_SECTION_LENGTH = BOARD_LEDS * BYTES_PER_LED;
inline constexpr std::uint32_t SLIDER_SECTION_OFFSET = LED_HEADER_LENGTH;
inline constexpr std::uint32_t BOARD_SECTION_OFFSETS[2] = {SLIDER_SECTION_OFFSET + SLIDER_SECTION_LENGTH,
                                                           SLIDER_SECTION_OFFSET + SLIDER_SECTION_LENGTH +
                                                               BOARD_SECTION_LENGTH};
static_assert(SLIDER_SECTION_OFFSET == LED_HEADER_LENGTH, "the slider section follows the header");
static_assert(BOARD_SECTION_OFFSETS[0] == SLIDER_SECTION_OFFSET + SLIDER_SECTION_LENGTH,
              "board 0's section follows the slider section");
static_assert(BOARD_SECTION_OFFSETS[1] == BOARD_SECTION_OFFSETS[0] + BOARD_SECTION_LENGTH,
              "board 1's section follows board 0's");
static_assert(BOARD_SECTION_OFFSETS[1] + BOARD_SECTION_LENGTH == static_cast<std::uint32_t>(LED_FRAME_LENGTH),
              "board 1's section ends the frame");
// Where a board's one colour stands in the host's buffer: host LED 50 for board 0,
// LED 60 for board 1. No other byte of the board buffer is read.
inline constexpr std::uint32_t BOARD_SOURCE_OFFSETS[2] = {150, 180};

struct LedFrame {
  std::uint8_t bytes[LED_FRAME_LENGTH]{};
};

// "BL" and a zero byte.
inline void write_led_header(LedFrame& frame) {
  frame.bytes[0] = 0x42;
  frame.bytes[1] = 0x4C;
  frame.bytes[2] = 0x00;
}

// The host gives each slider LED's three bytes in the reverse of the controller's
// order. `rgb` holds at least 93 bytes.
inline void write_slider_section(LedFrame& frame, const std::uint8_t* rgb) {
  for (std::uint32_t led = 0; led < SLIDER_LEDS; ++led) {
    std::uint8_t* out = frame.bytes + SLIDER_SECTION_OFFSET + BYTES_PER_LED * led;
    out[0] = rgb[3 * led + 2];
    out[1] = rgb[3 * led + 1];
    out[2] = rgb[3 * led];
  }
}

// Fills board 0 or 1 with the board's one colour, its first two host bytes
// swapped. `rgb` holds at least 153 (board 0) or 183 (board 1) bytes.
// Returns false, writing nothing, for any other board.
inline bool write_board_section(LedFrame& frame, std::uint8_t board, const std::uint8_t* rgb) {
  if (board > 1) return false;
  const std::uint8_t* colour = rgb + BOARD_SOURCE_OFFSETS[board];
  std::uint8_t* out = frame.bytes + BOARD_SECTION_OFFSETS[board];
  for (std::uint32_t led = 0; led < BOARD_LEDS; ++led, out += BYTES_PER_LED) {
    out[0] = colour[1];
    out[1] = colour[0];
    out[2] = colour[2];
  }
  return true;
}

}  // namespace lumenport::zidozuze_v1

// The controller's input report and how its bits become the host's values.
//
// Bytes 3 to 8 carry one packed, active-high bit stream that starts at byte 3
// bit 2: the service button, the test button, six sensor flags, then 32 slider
// bits. Bytes 0 to 2, bits 0 and 1 of byte 3, bits 2 to 7 of byte 8 and bytes 9
// and 10 carry nothing we use. Readers decode the report in place, in the shared
// block, each time they need a value; the input thread writes it without a lock,
// so every byte is loaded once per use with a single-byte access.
#pragma once

#include <cstdint>

#include "exports.hpp"
#include "shared_input.hpp"

namespace lumenport::zidozuze_v1 {

inline constexpr std::uint32_t BUTTON_OFFSET = 3;  // the two buttons below, sensors 0-3 in bits 4-7
inline constexpr std::uint32_t SERVICE_BIT = 2;
inline constexpr std::uint32_t TEST_BIT = 3;
inline constexpr std::uint32_t SENSOR_HIGH_OFFSET = 4;  // sensors 4 and 5 in bits 0 and 1
inline constexpr std::uint32_t SLIDER_FIRST_OFFSET = 4;
inline constexpr std::uint32_t SLIDER_FIRST_BIT = 2;
inline constexpr std::uint32_t SLIDER_CELLS = 32;
inline constexpr std::uint8_t CELL_TOUCHED = 255;

// The host's button byte from report byte 3.
constexpr std::uint8_t buttons_from_report(std::uint8_t byte3) {
  return static_cast<std::uint8_t>((((byte3 >> TEST_BIT) & 1u) != 0 ? HOST_TEST_BUTTON : 0) |
                                   (((byte3 >> SERVICE_BIT) & 1u) != 0 ? HOST_SERVICE_BUTTON : 0));
}

// The host's sensor byte: report sensor flag a goes to bit a XOR 1, so the two
// flags of each pair change places.
constexpr std::uint8_t sensors_from_report(std::uint8_t byte3, std::uint8_t byte4) {
  unsigned flags = (static_cast<unsigned>(byte3) >> 4) | ((static_cast<unsigned>(byte4) & 0x03u) << 4);
  return static_cast<std::uint8_t>(((flags & 0x15u) << 1) | ((flags & 0x2Au) >> 1));
}

// The host's cell for slider bit t: the sixteen pairs come in reverse order, and
// each pair keeps its order (the lower bit goes to the even cell).
constexpr std::uint32_t slider_cell(std::uint32_t slider_bit) { return (31u - slider_bit) ^ 1u; }

// Where slider bit k lies in the report.
constexpr std::uint32_t slider_bit_offset(std::uint32_t slider_bit) {
  return SLIDER_FIRST_OFFSET + (slider_bit + SLIDER_FIRST_BIT) / 8;
}
constexpr std::uint32_t slider_bit_shift(std::uint32_t slider_bit) { return (slider_bit + SLIDER_FIRST_BIT) % 8; }

// The 32 cells (0 or 255) of the report in `block`, never reading at or past
// `length`: cells whose bit lies beyond the block stay 0. Loads the byte afresh for
// every bit, so a report that changes meanwhile shows its newest bits.
inline void decode_slider(const std::uint8_t* block, std::uint32_t length,
                          std::uint8_t (&cells)[SLIDER_CELLS]) {
  for (std::uint8_t& cell : cells) cell = 0;
  for (std::uint32_t bit = 0; bit < SLIDER_CELLS; ++bit) {
    std::uint32_t offset = slider_bit_offset(bit);
    if (offset >= length) break;
    std::uint8_t byte = shared_block::load_byte(block + offset);
    cells[slider_cell(bit)] = ((byte >> slider_bit_shift(bit)) & 1u) != 0 ? CELL_TOUCHED : 0;
  }
}

}  // namespace lumenport::zidozuze_v1

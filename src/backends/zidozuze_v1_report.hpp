// The controller's input report and how its bits become the host's values.
//
// Bytes 3 to 8 carry one packed, active-high bit stream that starts at byte 3
// bit 2: the service button, the test button, six sensor flags, then 32 slider
// bits. Bytes 0 to 2, bits 0 and 1 of byte 3, bits 2 to 7 of byte 8 and bytes 9
// and 10 carry nothing we use. The decoding asks for each byte it needs as it
// needs it: a reader of a report that another thread writes meanwhile (the
// shared block) hands in how such a byte is loaded, a reader of a copy of its
// own hands in the bytes.
#pragma once

#include <cstdint>
#include <span>

#include "exports.hpp"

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

// The 32 cells (0 or 255) of a report `length` bytes long whose byte at an
// offset is `byte_at(offset)`, asked for no offset at or past `length`: cells
// whose bit lies beyond the report stay 0. Asks for the byte afresh for every bit,
// so a report that changes meanwhile shows its newest bits.
template <typename ByteAt>
inline void decode_slider(ByteAt&& byte_at, std::uint32_t length, std::uint8_t (&cells)[SLIDER_CELLS]) {
  for (std::uint8_t& cell : cells) cell = 0;
  for (std::uint32_t bit = 0; bit < SLIDER_CELLS; ++bit) {
    std::uint32_t offset = slider_bit_offset(bit);
    if (offset >= length) break;
    std::uint8_t byte = byte_at(offset);
    cells[slider_cell(bit)] = ((byte >> slider_bit_shift(bit)) & 1u) != 0 ? CELL_TOUCHED : 0;
  }
}

// The same for a report that no other thread writes while it is decoded.
inline void decode_slider(std::span<const std::uint8_t> report, std::uint8_t (&cells)[SLIDER_CELLS]) {
  decode_slider([report](std::uint32_t offset) { return report[offset]; }, static_cast<std::uint32_t>(report.size()),
                cells);
}

}  // namespace lumenport::zidozuze_v1

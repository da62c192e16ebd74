// Report decoding: whatever the bytes, a button byte has only bits 0 and 1, a
// sensor byte only bits 0 to 5, each report flag shows up exactly once, and the
// slider decoder reads nothing at or past the length it is given and yields
// only 0 or 255 cells, one touched cell per set slider bit within that length.
//
// Input: one byte that picks the length handed to decode_slider (at most the
// input's size), then the report bytes.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "backends/zidozuze_v1_report.hpp"
#include "fuzz_check.hpp"

namespace report = lumenport::zidozuze_v1;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t bytes = size - 1;
  std::uint32_t length = static_cast<std::uint32_t>(data[0] % (bytes + 1));
  // The decoder gets a buffer of exactly `length` bytes: a read at or past the
  // length is a heap overflow that AddressSanitizer reports.
  std::vector<std::uint8_t> block(data + 1, data + 1 + length);

  std::uint8_t byte3 = bytes > 3 ? data[1 + 3] : 0;
  std::uint8_t byte4 = bytes > 4 ? data[1 + 4] : 0;
  std::uint8_t buttons = report::buttons_from_report(byte3);
  std::uint8_t sensors = report::sensors_from_report(byte3, byte4);
  FUZZ_CHECK((buttons & ~0x03) == 0);
  FUZZ_CHECK((sensors & ~0x3F) == 0);
  FUZZ_CHECK(std::popcount(buttons) == std::popcount(static_cast<unsigned>(byte3 & 0x0Cu)));
  FUZZ_CHECK(std::popcount(sensors) ==
             std::popcount(static_cast<unsigned>(byte3 & 0xF0u)) +
                 std::popcount(static_cast<unsigned>(byte4 & 0x03u)));

  std::uint8_t cells[report::SLIDER_CELLS];
  for (std::uint8_t& cell : cells) cell = 0x5A;  // neither value: a cell left unwritten shows
  report::decode_slider(block, cells);
  int touched = 0;
  for (std::uint8_t cell : cells) {
    FUZZ_CHECK(cell == 0 || cell == report::CELL_TOUCHED);
    touched += cell == report::CELL_TOUCHED;
  }
  int expected = 0;
  for (std::uint32_t bit = 0; bit < report::SLIDER_CELLS; ++bit) {
    std::uint32_t offset = report::slider_bit_offset(bit);
    if (offset < length) expected += (block[offset] >> report::slider_bit_shift(bit)) & 1u;
  }
  FUZZ_CHECK(touched == expected);
  return 0;
}

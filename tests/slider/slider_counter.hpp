// A counter carried in the block's first 16 slider bits, for the slider tests
// that write reports of their own in place of the input thread: land() writes
// it and raises the report signal, as the input thread does after each report;
// counter_in() reads it back from the cells a callback gets.
#pragma once

#include <cstdint>

#include "backends/zidozuze_v1_report.hpp"
#include "io_context.hpp"
#include "shared_input.hpp"
#include "report_signal.hpp"

namespace lumenport::testkit {

inline constexpr std::uint32_t COUNTER_BITS = 16;

// Into the published block (publish_process_shared_input).
inline void land(std::uint32_t value) {
  std::uint8_t* block = io_context().session.shared_input()->handle.base();
  for (std::uint32_t bit = 0; bit < COUNTER_BITS; ++bit) {
    const std::uint32_t offset = zidozuze_v1::slider_bit_offset(bit);
    const auto mask = static_cast<std::uint8_t>(1u << zidozuze_v1::slider_bit_shift(bit));
    const std::uint8_t byte = shared_block::load_byte(block + offset);
    shared_block::store_byte(block + offset,
                             static_cast<std::uint8_t>((value >> bit) & 1u ? byte | mask : byte & ~mask));
  }
  report_signal.raise();
}

inline std::uint32_t counter_in(const std::uint8_t* cells) {
  std::uint32_t value = 0;
  for (std::uint32_t bit = 0; bit < COUNTER_BITS; ++bit) {
    if (cells[zidozuze_v1::slider_cell(bit)] == zidozuze_v1::CELL_TOUCHED) value |= 1u << bit;
  }
  return value;
}

}  // namespace lumenport::testkit

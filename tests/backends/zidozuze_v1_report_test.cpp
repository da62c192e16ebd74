// Decoding the controller's input report into the host's buttons, sensor flags
// and slider cells.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>

#include "backends/zidozuze_v1_report.hpp"

namespace {

using namespace lumenport::zidozuze_v1;
using Report = std::array<std::uint8_t, 11>;
using Cells = std::array<std::uint8_t, 32>;

// Decodes 11-byte reports and compares buttons, sensor flags and 32 slider cells with expected
// values. Byte 3 feeds buttons and sensors, byte 4 is split between two sensor bits and the first
// six slider bits, and the slider runs on through the low two bits of byte 8. Most tests go
// through one helper that gathers the three results, so a bit leaking from one group into another
// is seen.
struct Decoded {
  std::uint8_t buttons;
  std::uint8_t sensors;
  Cells cells;
};

// The length shortens only the span given to the slider decoder; buttons and sensors are still
// read from the full array. The local cell buffer starts uninitialised, so the zeros that tests
// expect must be written by decode_slider itself, even for a short block.
Decoded decode(const Report& report, std::uint32_t length = 11) {
  Decoded decoded{};
  decoded.buttons = buttons_from_report(report[3]);
  decoded.sensors = sensors_from_report(report[3], report[4]);
  std::uint8_t cells[SLIDER_CELLS];
  decode_slider(std::span<const std::uint8_t>(report.data(), length), cells);
  std::copy(std::begin(cells), std::end(cells), decoded.cells.begin());
  return decoded;
}

Cells only_cell(int cell) {
  Cells cells{};
  cells[cell] = 255;
  return cells;
}

TEST(ReportDecoding, ButtonsAndSensorFlags) {
  struct Case {
    std::uint8_t byte3, byte4, buttons, sensors;
  };
  // Neighbouring bits come out swapped: bit 3 of byte 3 gives button 0x01 and bit 2 gives 0x02.
  // The sensors do the same in pairs, so 0x10 gives 0x02 and 0x20 gives 0x01.
  const Case cases[] = {
      {0x00, 0x00, 0x00, 0x00}, {0x0C, 0x00, 0x03, 0x00}, {0x08, 0x00, 0x01, 0x00},  // test
      {0x04, 0x00, 0x02, 0x00},                                                      // service
      {0x10, 0x00, 0x00, 0x02}, {0x20, 0x00, 0x00, 0x01}, {0x40, 0x00, 0x00, 0x08},
      {0x80, 0x00, 0x00, 0x04}, {0x00, 0x01, 0x00, 0x20}, {0x00, 0x02, 0x00, 0x10},
      {0xF0, 0x03, 0x00, 0x3F}, {0xFF, 0xFF, 0x03, 0x3F},
      {0x03, 0xFC, 0x00, 0x00},  // bits 0-1 of byte 3 and the slider bits of byte 4 show nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "byte3 " << int(c.byte3) << " byte4 " << int(c.byte4));
    EXPECT_EQ(buttons_from_report(c.byte3), c.buttons);
    EXPECT_EQ(sensors_from_report(c.byte3, c.byte4), c.sensors);
  }
}

// Slider bits count up from bit 2 of byte 4, while cells run down in pairs and keep their order
// within a pair. Bits 0 and 1 reach cells 30 and 31, bits 2 and 3 reach 28 and 29, and bits 30 and
// 31 end at cells 0 and 1.
TEST(ReportDecoding, EverySliderBitReachesItsCell) {
  // cell -> (report offset, bit)
  const std::pair<int, int> table[32] = {
      {8, 0}, {8, 1}, {7, 6}, {7, 7}, {7, 4}, {7, 5}, {7, 2}, {7, 3}, {7, 0}, {7, 1}, {6, 6},
      {6, 7}, {6, 4}, {6, 5}, {6, 2}, {6, 3}, {6, 0}, {6, 1}, {5, 6}, {5, 7}, {5, 4}, {5, 5},
      {5, 2}, {5, 3}, {5, 0}, {5, 1}, {4, 6}, {4, 7}, {4, 4}, {4, 5}, {4, 2}, {4, 3},
  };
  for (int cell = 0; cell < 32; ++cell) {
    SCOPED_TRACE(cell);
    Report report{};
    report[table[cell].first] = static_cast<std::uint8_t>(1u << table[cell].second);
    Decoded decoded = decode(report);
    EXPECT_EQ(decoded.cells, only_cell(cell));
    EXPECT_EQ(decoded.buttons, 0);
    EXPECT_EQ(decoded.sensors, 0);  // slider bits never show as sensor flags
  }
}

TEST(ReportDecoding, WholeReports) {
  Report zero{};
  Decoded none = decode(zero);
  EXPECT_EQ(none.buttons, 0);
  EXPECT_EQ(none.sensors, 0);
  EXPECT_EQ(none.cells, Cells{});

  Report full{};
  // Bytes 3 to 8 alone are enough to set every button, sensor flag and cell.
  for (int offset = 3; offset <= 8; ++offset) full[offset] = 0xFF;
  Decoded all = decode(full);
  EXPECT_EQ(all.buttons, 0x03);
  EXPECT_EQ(all.sensors, 0x3F);
  Cells touched;
  touched.fill(255);
  EXPECT_EQ(all.cells, touched);

  Report first{};
  first[4] = 0x04;
  EXPECT_EQ(decode(first).cells, only_cell(30));
  Report last{};
  last[8] = 0x01;
  EXPECT_EQ(decode(last).cells, only_cell(0));
  Report high{};
  high[8] = 0x02;
  EXPECT_EQ(decode(high).cells, only_cell(1));
}

TEST(ReportDecoding, UnusedBytesAndBitsChangeNothing) {
  Report base{};
  // The used bytes mix set and clear bits, so a wrongly read bit can show whichever way it flips.
  base[3] = 0x5A;
  base[4] = 0xA5;
  base[5] = 0x3C;
  base[6] = 0xC3;
  base[7] = 0x0F;
  base[8] = 0x02;
  const Decoded expected = decode(base);
  struct Change {
    int offset;
    std::uint8_t mask;
  };
  // The masks cover whole unused bytes, and in bytes 3 and 8 just the bits that carry nothing:
  // 0x03 is bits 0 and 1, 0xFC is bits 2 to 7.
  const Change changes[] = {{0, 0xFF}, {1, 0xFF}, {2, 0xFF}, {9, 0xFF}, {10, 0xFF}, {3, 0x03}, {8, 0xFC}};
  for (const Change& change : changes) {
    SCOPED_TRACE(change.offset);
    Report changed = base;
    changed[change.offset] ^= change.mask;
    Decoded decoded = decode(changed);
    EXPECT_EQ(decoded.buttons, expected.buttons);
    EXPECT_EQ(decoded.sensors, expected.sensors);
    EXPECT_EQ(decoded.cells, expected.cells);
  }
}

TEST(ReportDecoding, CellsAreOnlyEverZeroOr255) {
  for (int value = 0; value < 256; ++value) {
    Report report;
    report.fill(static_cast<std::uint8_t>(value));
    for (std::uint8_t cell : decode(report).cells) EXPECT_TRUE(cell == 0 || cell == 255) << value;
  }
}

TEST(ReportDecoding, SliderNeverReadsPastTheBlock) {
  Report full;
  full.fill(0xFF);
  // A 7-byte block holds slider bits 0 to 21; the cells of bits 22 to 31 stay 0.
  Decoded decoded = decode(full, 7);
  // Six bits from byte 4 and eight each from bytes 5 and 6 make 22. Bytes 7 and 8 are 0xFF in the
  // array behind the span, so a read past its end would light a cell that must be 0.
  for (std::uint32_t bit = 0; bit < 32; ++bit) {
    SCOPED_TRACE(bit);
    EXPECT_EQ(decoded.cells[slider_cell(bit)], bit < 22 ? 255 : 0);
  }
  // Four bytes end just before byte 4, where the slider begins, so no cell is lit.
  EXPECT_EQ(decode(full, 4).cells, Cells{});
}

}  // namespace

// The emulator's scenarios on their own, read back through the backend's
// decoding, as the host sees them: the sweep and the faults laid over reports,
// with the clock handed in.
#include "scenario.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace zv1 = lumenport::zidozuze_v1;
using namespace lumenport::virtual_controller;
using namespace std::chrono_literals;

// What the host sees of one report.
struct Seen {
  std::uint8_t buttons = 0;
  std::uint8_t sensors = 0;
  std::uint32_t cells = 0;  // bit n: cell n touched

  bool operator==(const Seen&) const = default;
};

// Decodes through the backend, so tests compare in the host's numbering and not in report bits.
// The sensors need both flag bytes. `report` must reach past SENSOR_HIGH_OFFSET, as indexing a
// span checks nothing.
Seen seen(std::span<const std::uint8_t> report) {
  Seen s;
  s.buttons = zv1::buttons_from_report(report[zv1::BUTTON_OFFSET]);
  s.sensors = zv1::sensors_from_report(report[zv1::BUTTON_OFFSET], report[zv1::SENSOR_HIGH_OFFSET]);
  std::uint8_t cells[zv1::SLIDER_CELLS];
  zv1::decode_slider(report, cells);
  for (std::uint32_t c = 0; c < zv1::SLIDER_CELLS; ++c) {
    if (cells[c] != 0) s.cells |= 1u << c;
  }
  return s;
}

Report with_cells(std::initializer_list<std::uint32_t> cells) {
  Report report{};
  // ORed in, so that cells sharing a report byte do not wipe each other out.
  for (std::uint32_t cell : cells) report[cell_bit(cell).offset] |= cell_bit(cell).mask;
  return report;
}

// 32 cells, 2 buttons and 6 sensors make 40 steps. Comparing the whole of Seen also shows that a
// step holds nothing besides its own input.
TEST(Sweep, HoldsEachCellThenBothButtonsThenEachSensorAloneInTurn) {
  std::vector<Seen> expected;
  for (std::uint32_t cell = 0; cell < 32; ++cell) expected.push_back({0, 0, 1u << cell});
  expected.push_back({lumenport::HOST_TEST_BUTTON, 0, 0});
  expected.push_back({lumenport::HOST_SERVICE_BUTTON, 0, 0});
  for (std::uint32_t sensor = 0; sensor < 6; ++sensor) expected.push_back({0, static_cast<std::uint8_t>(1u << sensor), 0});

  std::vector<Seen> played;
  for (const Report& report : sweep_reports()) played.push_back(seen(report));
  // Must stop the test on a mismatch, as the loop below indexes both lists by the same number.
  ASSERT_EQ(played.size(), expected.size());
  for (std::size_t i = 0; i < played.size(); ++i) {
    EXPECT_EQ(played[i], expected[i]) << "step " << i;
  }
}

TEST(Faults, TakenAsKindAndTheHostsNumber) {
  struct Case {
    const char* text;
    Faults faults;      // when taken
    const char* error;  // else what is wrong
  };
  // "012" is decimal 12, not octal. The twenty nines cannot overflow the parser: it gives up as
  // soon as the number passes the limit, here at the second digit, when 9 becomes 99. Refused
  // cases expect empty Faults, which shows that nothing was set.
  const Case cases[] = {
      {"dead-cell=0", {.dead_cells = 1u << 0}, ""},
      {"dead-cell=31", {.dead_cells = 1u << 31}, ""},
      {"stuck-cell=7", {.stuck_cells = 1u << 7}, ""},
      {"noisy-cell=012", {.noisy_cells = 1u << 12}, ""},
      {"dead-sensor=0", {.dead_sensors = 1u << 0}, ""},
      {"dead-sensor=5", {.dead_sensors = 1u << 5}, ""},
      {"dead-cell=32", {}, "cell 32 is past cell 31"},
      {"dead-sensor=6", {}, "sensor 6 is past sensor 5"},
      {"dead-cell=99999999999999999999", {}, "cell 99999999999999999999 is past cell 31"},
      {"dead-cell=", {}, "N is empty"},
      {"dead-cell=-1", {}, "N is not a whole number in decimal digits"},
      {"dead-cell=1x", {}, "N is not a whole number in decimal digits"},
      {"dead-cell= 1", {}, "N is not a whole number in decimal digits"},
      {"dead-cell", {}, "it has no '=' between KIND and N"},
      {"", {}, "it has no '=' between KIND and N"},
      {"dead-cells=1", {}, "KIND is not one of dead-cell, stuck-cell, noisy-cell, dead-sensor"},
      {"Dead-Cell=1", {}, "KIND is not one of dead-cell, stuck-cell, noisy-cell, dead-sensor"},
      {"stuck-sensor=1", {}, "KIND is not one of dead-cell, stuck-cell, noisy-cell, dead-sensor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Faults faults;
    EXPECT_EQ(add_fault(c.text, faults), c.error);
    EXPECT_EQ(faults, c.faults);
  }
}

TEST(Faults, ACellHasOneFaultAndTheSameOneTwiceIsOne) {
  Faults faults;
  ASSERT_EQ(add_fault("dead-cell=3", faults), "");
  ASSERT_EQ(add_fault("dead-cell=3", faults), "");
  ASSERT_EQ(add_fault("noisy-cell=4", faults), "");
  ASSERT_EQ(add_fault("dead-sensor=3", faults), "");  // a sensor is no cell
  // A refused fault must leave the set as it was, so the state is kept for comparison after the
  // two refusals.
  const Faults before = faults;
  EXPECT_EQ(add_fault("stuck-cell=3", faults), "cell 3 is a dead-cell already");
  EXPECT_EQ(add_fault("dead-cell=4", faults), "cell 4 is a noisy-cell already");
  EXPECT_EQ(faults, before);
  EXPECT_TRUE(faults.consistent());
  // The text goes by kind and then by number, not by the order in which the faults were added.
  EXPECT_EQ(fault_text(faults), "dead-cell=3, noisy-cell=4, dead-sensor=3");
  EXPECT_EQ(fault_text(Faults{}), "none");
  // add_fault refuses to make such a pair, so the contradictory set is built directly.
  EXPECT_FALSE((Faults{.dead_cells = 1, .stuck_cells = 1}).consistent());
}

TEST(FaultOverlay, DeadAndStuckCellsAndDeadSensorsInEveryReport) {
  // Cell 3 is dead though it is played, cell 7 is stuck though it is not, and cell 4 has no fault.
  // Of sensors 1 and 2, only 1 may come through.
  FaultOverlay overlay({.dead_cells = 1u << 3, .stuck_cells = 1u << 7, .dead_sensors = 1u << 2});
  const auto now = FaultOverlay::Clock::now();

  Report played = with_cells({3, 4});
  played[sensor_bit(2).offset] |= sensor_bit(2).mask;
  played[sensor_bit(1).offset] |= sensor_bit(1).mask;
  const ReportBit test = flag_bit(lumenport::HOST_TEST_BUTTON, 0);
  played[test.offset] |= test.mask;
  played[10] = 0x5A;  // a byte that carries nothing stays as it is
  overlay.apply(played, now);
  EXPECT_EQ(seen(played), (Seen{lumenport::HOST_TEST_BUTTON, 1u << 1, 1u << 4 | 1u << 7}));
  EXPECT_EQ(played[10], 0x5A);

  Report nothing{};
  overlay.apply(nothing, now);
  EXPECT_EQ(seen(nothing), (Seen{0, 0, 1u << 7}));

  // A short report: the bits it has, nothing written past its end.
  std::array<std::uint8_t, 6> buffer{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEE};
  // The span covers bytes 0 to 4 only, so the sixth byte acts as a guard: it changes if the
  // overlay writes past the end.
  overlay.apply(std::span(buffer).first(5), now);
  EXPECT_EQ(buffer[5], 0xEE);
  EXPECT_EQ(buffer[sensor_bit(2).offset] & sensor_bit(2).mask, 0);

  // No faults: the report as played.
  FaultOverlay none;
  Report same = with_cells({3});
  none.apply(same, now);
  EXPECT_EQ(same, with_cells({3}));
}

TEST(FaultOverlay, ANoisyCellChangesEveryHoldWhileTouchedAndIsClearOtherwise) {
  FaultOverlay overlay({.noisy_cells = 1u << 12});
  const auto start = FaultOverlay::Clock::now();
  // Each call works on a fresh copy of `played`, but the overlay remembers when the touch began.
  // The calls therefore depend on one another and have to go forward in time.
  const auto at = [&](std::chrono::microseconds since, const Report& played) {
    Report report = played;
    overlay.apply(report, start + since);
    return seen(report).cells;
  };
  const Report touched = with_cells({12, 20});
  const Report clear = with_cells({20});

  // Touched from the touch's first report on, for NOISE_HOLD, then clear as
  // long, and so on; the other cell as played.
  std::string pattern;
  // 12 ms in steps of 500 us give 24 samples, four to each hold. At 1.5 ms the elapsed time
  // divided by the hold is 0, which is even, so the cell reads touched; at 2 ms it is 1, so it
  // reads clear.
  for (std::chrono::microseconds t = 0us; t < 12ms; t += 500us) {
    const std::uint32_t cells = at(t, touched);
    EXPECT_NE(cells & 1u << 20, 0u);
    pattern += (cells & 1u << 12) != 0 ? '#' : '.';
  }
  EXPECT_EQ(pattern, "####....####....####....");
  // Released: clear, whatever the time.
  for (std::chrono::microseconds t = 12ms; t < 20ms; t += 500us) EXPECT_EQ(at(t, clear), 1u << 20);
  // A new touch starts touched again, at 21 ms as at 0.
  EXPECT_EQ(at(21ms, touched), 1u << 12 | 1u << 20);
  // One hold into the new touch the quotient is 1, so the cell is clear while cell 20 stays
  // touched.
  EXPECT_EQ(at(21ms + NOISE_HOLD, touched), 1u << 20);
  static_assert(NOISE_HOLD == 2ms, "the pattern above holds each state 2 ms");
}

}  // namespace

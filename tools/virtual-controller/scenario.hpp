// What the emulated controller plays, apart from the bus it plays it on: the
// sweep (each slider cell, the test and service buttons and each air sensor
// held in turn, one step each) and the faults a controller's sensing can have
// (a dead, stuck or noisy cell, a dead sensor), laid over every report it
// sends. Header-only and free of umockdev, so that the Windows stand-in of the
// panel's Wine tests (tools/panel/tests/stand_in_dll.cpp) plays the very same
// scenarios without any bus.
//
// Cells and sensors are numbered as the host sees them and as lumenport-panel
// shows them: cell 0 is the slider's leftmost (the slider callback's state[0])
// up to cell 31, sensor n is bit n of chuni_io_jvs_poll's beams, 0 to 5. Which
// report bits stand behind them comes from the backend's own decoding
// (backends/zidozuze_v1_report.hpp), searched backwards, so the layout is
// written down in one place only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backends/zidozuze_v1_report.hpp"
#include "exports.hpp"
#include "shared_input.hpp"

namespace lumenport::virtual_controller {

using Report = std::array<std::uint8_t, shared_block::SHARED_INPUT_SIZE>;

inline constexpr std::uint32_t CELLS = zidozuze_v1::SLIDER_CELLS;
inline constexpr std::uint32_t SENSORS = 6;

// One bit of the report: report[offset] & mask.
struct ReportBit {
  std::uint32_t offset = 0;
  std::uint8_t mask = 0;
};

// The report bit the host sees as cell `cell` touched.
constexpr ReportBit cell_bit(std::uint32_t cell) {
  for (std::uint32_t bit = 0; bit < zidozuze_v1::SLIDER_CELLS; ++bit) {
    if (zidozuze_v1::slider_cell(bit) == cell) {
      return {zidozuze_v1::slider_bit_offset(bit),
              static_cast<std::uint8_t>(1u << zidozuze_v1::slider_bit_shift(bit))};
    }
  }
  return {};
}

// The bit of report bytes 3 and 4 that the host sees as exactly these buttons
// and sensors (one of them a single bit, the other 0).
constexpr ReportBit flag_bit(std::uint8_t buttons, std::uint8_t sensors) {
  for (std::uint32_t bit = 0; bit < 16; ++bit) {
    const auto byte3 = static_cast<std::uint8_t>(bit < 8 ? 1u << bit : 0);
    const auto byte4 = static_cast<std::uint8_t>(bit >= 8 ? 1u << (bit - 8) : 0);
    if (zidozuze_v1::buttons_from_report(byte3) == buttons && zidozuze_v1::sensors_from_report(byte3, byte4) == sensors) {
      return bit < 8 ? ReportBit{zidozuze_v1::BUTTON_OFFSET, byte3} : ReportBit{zidozuze_v1::SENSOR_HIGH_OFFSET, byte4};
    }
  }
  return {};
}

constexpr ReportBit sensor_bit(std::uint32_t sensor) { return flag_bit(0, static_cast<std::uint8_t>(1u << sensor)); }

// ---- the sweep ----

// The sweep's steps, in order: cells 0 to 31, the test button, the service
// button, sensors 0 to 5; each step's report holds that one thing and nothing
// else, so each step releases what the one before held. Played in a loop, the
// last step's sensor is released by cell 0.
inline std::vector<Report> sweep_reports() {
  std::vector<Report> reports;
  const auto with = [&](ReportBit bit) {
    Report report{};
    report[bit.offset] |= bit.mask;
    reports.push_back(report);
  };
  for (std::uint32_t cell = 0; cell < CELLS; ++cell) with(cell_bit(cell));
  with(flag_bit(HOST_TEST_BUTTON, 0));
  with(flag_bit(HOST_SERVICE_BUTTON, 0));
  for (std::uint32_t sensor = 0; sensor < SENSORS; ++sensor) with(sensor_bit(sensor));
  return reports;
}

// ---- the faults ----

// How long a noisy cell reads each of touched and clear in turn while it is
// played touched: a change every 2 ms, 500 a second, 25 in a sweep step of 50 ms.
inline constexpr std::chrono::milliseconds NOISE_HOLD{2};

// Bit n of a mask: cell n, or sensor n. A cell has at most one fault.
struct Faults {
  std::uint32_t dead_cells = 0;   // never read touched
  std::uint32_t stuck_cells = 0;  // read touched in every report, whatever is played
  std::uint32_t noisy_cells = 0;  // while played touched, change every NOISE_HOLD; clear otherwise
  std::uint8_t dead_sensors = 0;  // never read blocked

  bool any() const { return (dead_cells | stuck_cells | noisy_cells | dead_sensors) != 0; }
  // No cell with two faults, no sensor past 5.
  bool consistent() const {
    return (dead_cells & stuck_cells) == 0 && (dead_cells & noisy_cells) == 0 && (stuck_cells & noisy_cells) == 0 &&
           (dead_sensors >> SENSORS) == 0;
  }
  bool operator==(const Faults&) const = default;
};

// What a fault given as text takes, as the errors and the help say it.
inline constexpr char FAULT_TAKES[] =
    "KIND=N: dead-cell, stuck-cell or noisy-cell with N a cell from 0 to 31, or dead-sensor with N a sensor from 0 "
    "to 5";

// The faults as text, as add_fault takes them, comma-separated ("none" for none).
inline std::string fault_text(const Faults& faults) {
  std::string text;
  const auto each = [&](const char* kind, std::uint32_t mask) {
    for (std::uint32_t n = 0; n < 32; ++n) {
      if ((mask >> n & 1u) == 0) continue;
      text += (text.empty() ? "" : ", ") + std::string(kind) + "=" + std::to_string(n);
    }
  };
  each("dead-cell", faults.dead_cells);
  each("stuck-cell", faults.stuck_cells);
  each("noisy-cell", faults.noisy_cells);
  each("dead-sensor", faults.dead_sensors);
  return text.empty() ? "none" : text;
}

// Adds the fault `text` ("KIND=N", N in decimal digits) to `faults`. Returns
// what is wrong with it, or an empty string; `faults` is unchanged then. The
// same fault twice is one fault; a second, other fault of one cell is wrong.
inline std::string add_fault(std::string_view text, Faults& faults) {
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return "it has no '=' between KIND and N";
  const std::string_view kind = text.substr(0, equals);
  const std::string_view number = text.substr(equals + 1);
  struct Kind {
    std::string_view name;
    std::uint32_t Faults::*cells;  // null for the sensors
  };
  static constexpr Kind kinds[] = {{"dead-cell", &Faults::dead_cells},
                                   {"stuck-cell", &Faults::stuck_cells},
                                   {"noisy-cell", &Faults::noisy_cells},
                                   {"dead-sensor", nullptr}};
  const Kind* found = nullptr;
  for (const Kind& k : kinds) {
    if (k.name == kind) found = &k;
  }
  if (found == nullptr) return "KIND is not one of dead-cell, stuck-cell, noisy-cell, dead-sensor";
  const std::uint32_t max = found->cells != nullptr ? CELLS - 1 : SENSORS - 1;
  const char* what = found->cells != nullptr ? "cell" : "sensor";
  if (number.empty()) return "N is empty";
  for (const char c : number) {
    if (c < '0' || c > '9') return "N is not a whole number in decimal digits";
  }
  std::uint32_t n = 0;
  for (const char c : number) {
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    if (n > max) return std::string(what) + " " + std::string(number) + " is past " + what + " " + std::to_string(max);
  }
  if (found->cells == nullptr) {
    faults.dead_sensors = static_cast<std::uint8_t>(faults.dead_sensors | 1u << n);
    return {};
  }
  for (const Kind& other : kinds) {
    if (other.cells == nullptr || other.cells == found->cells) continue;
    if ((faults.*other.cells >> n & 1u) != 0) {
      return "cell " + std::to_string(n) + " is a " + std::string(other.name) + " already";
    }
  }
  faults.*found->cells |= 1u << n;
  return {};
}

// The faults laid over the reports of one controller, as they are sent one
// after another. A noisy cell keeps the time its touch began.
class FaultOverlay {
 public:
  using Clock = std::chrono::steady_clock;

  FaultOverlay() = default;
  explicit FaultOverlay(const Faults& faults) : faults_(faults) {}
  const Faults& faults() const { return faults_; }

  // `report`, played at `now`, as the faulty controller sends it. Bits past
  // the end of a short report are left alone.
  void apply(std::span<std::uint8_t> report, Clock::time_point now) {
    if (!faults_.any()) return;
    const auto set = [&](ReportBit bit, bool on) {
      if (bit.offset >= report.size()) return;
      report[bit.offset] = static_cast<std::uint8_t>(on ? report[bit.offset] | bit.mask : report[bit.offset] & ~bit.mask);
    };
    for (std::uint32_t cell = 0; cell < CELLS; ++cell) {
      const ReportBit bit = cell_bit(cell);
      if (bit.offset >= report.size()) continue;
      if ((faults_.dead_cells >> cell & 1u) != 0) {
        set(bit, false);
      } else if ((faults_.stuck_cells >> cell & 1u) != 0) {
        set(bit, true);
      } else if ((faults_.noisy_cells >> cell & 1u) != 0) {
        std::optional<Clock::time_point>& since = touched_since_[cell];
        if ((report[bit.offset] & bit.mask) == 0) {
          since.reset();
          continue;
        }
        if (!since) since = now;
        set(bit, (now - *since) / NOISE_HOLD % 2 == 0);
      }
    }
    for (std::uint32_t sensor = 0; sensor < SENSORS; ++sensor) {
      if ((faults_.dead_sensors >> sensor & 1u) != 0) set(sensor_bit(sensor), false);
    }
  }

 private:
  Faults faults_;
  std::array<std::optional<Clock::time_point>, CELLS> touched_since_{};
};

}  // namespace lumenport::virtual_controller

// Reports and what the panel must show for each, written out by hand from the
// controller's layout (not computed with the decoding under test).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace lumenport::paneltest {

using Report = std::array<std::uint8_t, 11>;

// One input report with the output it must produce. A report list shorter than 11 bytes is filled
// with zeros, so {0, 0, 0, 0x08} sets byte 3 alone.
struct ReportCase {
  const char* name;
  Report report;
  bool test;
  bool service;
  // Needs at least six characters, since both builders of expected text index 0 to 5 without a
  // check.
  std::string sensors;  // host sensor bits 0..5, '1' set
  std::vector<int> touched;  // host cells that read 255
};

// Each entry must lie in 0..31, because the index is not checked. Order and duplicates do not
// matter: {30} gives 30 dots, '#', then one dot.
inline std::string cells_row(const std::vector<int>& touched) {
  std::string cells(32, '.');
  for (int cell : touched) cells[static_cast<std::size_t>(cell)] = '#';
  return cells;
}

inline std::vector<int> all_cells() {
  std::vector<int> cells;
  for (int cell = 0; cell < 32; ++cell) cells.push_back(cell);
  return cells;
}

// Built once, so the returned reference stays valid between calls. Order matters to the JSON test:
// it streams an all-zero report first and expects the first case to match it, and neighbouring
// cases need different reports, since an unchanged report yields no new line.
inline const std::vector<ReportCase>& report_cases() {
  static const std::vector<ReportCase> cases = {
      {"nothing", {}, false, false, "000000", {}},
      {"test button (byte 3 bit 3)", {0, 0, 0, 0x08}, true, false, "000000", {}},
      {"service button (byte 3 bit 2)", {0, 0, 0, 0x04}, false, true, "000000", {}},
      // Report flags 0/1, 2/3, 4/5 change places on the host's side.
      {"report sensor 0 is host bit 1", {0, 0, 0, 0x10}, false, false, "010000", {}},
      {"report sensor 3 is host bit 2", {0, 0, 0, 0x80}, false, false, "001000", {}},
      {"report sensor 4 is host bit 5", {0, 0, 0, 0, 0x01}, false, false, "000001", {}},
      {"report sensor 5 is host bit 4", {0, 0, 0, 0, 0x02}, false, false, "000010", {}},
      // Slider bit t is host cell (31 - t) XOR 1.
      {"slider bit 0 (byte 4 bit 2) is cell 30", {0, 0, 0, 0, 0x04}, false, false, "000000", {30}},
      {"slider bit 5 (byte 4 bit 7) is cell 27", {0, 0, 0, 0, 0x80}, false, false, "000000", {27}},
      {"slider bit 6 (byte 5 bit 0) is cell 24", {0, 0, 0, 0, 0, 0x01}, false, false, "000000", {24}},
      {"slider bit 30 (byte 8 bit 0) is cell 0", {0, 0, 0, 0, 0, 0, 0, 0, 0x01}, false, false, "000000", {0}},
      {"slider bit 31 (byte 8 bit 1) is cell 1", {0, 0, 0, 0, 0, 0, 0, 0, 0x02}, false, false, "000000", {1}},
      {"bytes and bits that carry nothing",
       {0xA5, 0xA5, 0xA5, 0x03, 0, 0, 0, 0, 0xFC, 0x5A, 0x5A}, false, false, "000000", {}},
      {"everything", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true, true, "111111",
       all_cells()},
  };
  return cases;
}

inline std::string box(bool on) { return on ? "[x]" : "[ ]"; }

// The label fills 8 characters and each byte adds a space and two lowercase digits, so the digits
// of byte i start at index 9 + 3 * i.
inline std::string hex_row(const Report& report) {
  static const char digits[] = "0123456789abcdef";
  std::string row = "raw     ";
  for (std::uint8_t byte : report) {
    row += ' ';
    row += digits[byte >> 4];
    row += digits[byte & 0xF];
  }
  return row;
}

// The rows of the --once snapshot after its first line.
inline std::vector<std::string> expected_rows(const ReportCase& c) {
  std::string sensors = "sensors ";
  // Bit 0 comes first, so "010000" gives " 0[ ] 1[x] 2[ ]" and so on.
  for (int bit = 0; bit < 6; ++bit) {
    sensors += ' ';
    sensors += static_cast<char>('0' + bit);
    sensors += box(c.sensors[static_cast<std::size_t>(bit)] == '1');
  }
  return {"buttons  test " + box(c.test) + "  service " + box(c.service), sensors, "cells    " + cells_row(c.touched),
          hex_row(c.report)};
}

// The JSON members a --json line must carry for the case, after its time.
inline std::string expected_json_tail(const ReportCase& c) {
  // Starts with the comma because the test cuts the panel's line at that same text, dropping the
  // varying time before it.
  std::string json = std::string(",\"buttons\":{\"test\":") + (c.test ? "true" : "false") +
                     ",\"service\":" + (c.service ? "true" : "false") + "},\"sensors\":[";
  for (int bit = 0; bit < 6; ++bit) {
    if (bit != 0) json += ',';
    json += c.sensors[static_cast<std::size_t>(bit)] == '1' ? "true" : "false";
  }
  json += "],\"cells\":[";
  std::string cells = cells_row(c.touched);
  for (std::size_t cell = 0; cell < cells.size(); ++cell) {
    if (cell != 0) json += ',';
    json += cells[cell] == '#' ? "255" : "0";
  }
  json += "],\"raw\":[";
  // Skips the label and the first space, leaving "a5 a5 ..." with byte i at 3 * i; byte 3 is read
  // from index 9.
  std::string raw = hex_row(c.report).substr(9);
  for (std::size_t i = 0; i < 11; ++i) {
    if (i != 0) json += ',';
    json += '"';
    json += raw.substr(i * 3, 2);
    json += '"';
  }
  // Closes the array and the whole object, so a member printed after "raw" would fail the
  // comparison.
  return json + "]}";
}

}  // namespace lumenport::paneltest

#include "panel.hpp"

#include <algorithm>
#include <cstdio>

#include "platform.hpp"

namespace lumenport::panel {

namespace {

constexpr char HEX[] = "0123456789abcdef";

std::string hex_byte(std::uint8_t byte) { return {HEX[byte >> 4], HEX[byte & 0xF]}; }

const char* box(bool on) { return on ? "[x]" : "[ ]"; }

}  // namespace

Bytes sample(const shared_block::SharedInputHandle& block) {
  Bytes raw{};
  std::uint32_t length = std::min<std::uint32_t>(block.length(), shared_block::SHARED_INPUT_SIZE);
  for (std::uint32_t i = 0; i < length; ++i) raw[i] = shared_block::load_byte(block.base() + i);
  return raw;
}

View decode(const Bytes& raw) {
  View view;
  view.raw = raw;
  std::uint8_t byte3 = raw[zidozuze_v1::BUTTON_OFFSET];
  std::uint8_t byte4 = raw[zidozuze_v1::SENSOR_HIGH_OFFSET];
  std::uint8_t buttons = zidozuze_v1::buttons_from_report(byte3);
  view.test = (buttons & HOST_TEST_BUTTON) != 0;
  view.service = (buttons & HOST_SERVICE_BUTTON) != 0;
  std::uint8_t sensors = zidozuze_v1::sensors_from_report(byte3, byte4);
  for (std::size_t bit = 0; bit < view.sensors.size(); ++bit) view.sensors[bit] = ((sensors >> bit) & 1u) != 0;
  zidozuze_v1::decode_slider(raw.data(), static_cast<std::uint32_t>(raw.size()), view.cells);
  return view;
}

std::vector<std::string> view_rows(const View& view, bool ruler) {
  std::vector<std::string> rows;
  std::string buttons = "buttons  test ";
  buttons += box(view.test);
  buttons += "  service ";
  buttons += box(view.service);
  rows.push_back(buttons);
  std::string sensors = "sensors ";
  for (std::size_t bit = 0; bit < view.sensors.size(); ++bit) {
    sensors += ' ';
    sensors += static_cast<char>('0' + bit);
    sensors += box(view.sensors[bit]);
  }
  rows.push_back(sensors);
  if (ruler) {
    // Cell numbers above their columns: 0, 8, 16, 24 and the last one.
    std::string marks(zidozuze_v1::SLIDER_CELLS, ' ');
    for (std::uint32_t cell : {0u, 8u, 16u, 24u}) {
      std::string number = std::to_string(cell);
      marks.replace(cell, number.size(), number);
    }
    marks.replace(zidozuze_v1::SLIDER_CELLS - 2, 2, "31");
    marks.insert(0, "         ");
    rows.push_back(marks);
  }
  std::string cells = "cells    ";
  for (std::uint8_t cell : view.cells) cells += cell != 0 ? '#' : '.';
  rows.push_back(cells);
  std::string raw = "raw     ";
  for (std::uint8_t byte : view.raw) {
    raw += ' ';
    raw += hex_byte(byte);
  }
  rows.push_back(raw);
  return rows;
}

std::string json_line(const View& view, double time_ms) {
  char time[32];
  std::snprintf(time, sizeof time, "%.3f", time_ms);
  std::string line = "{\"time_ms\":";
  line += time;
  line += ",\"buttons\":{\"test\":";
  line += view.test ? "true" : "false";
  line += ",\"service\":";
  line += view.service ? "true" : "false";
  line += '}';
  line += ",\"sensors\":[";
  for (std::size_t bit = 0; bit < view.sensors.size(); ++bit) {
    if (bit != 0) line += ',';
    line += view.sensors[bit] ? "true" : "false";
  }
  line += "],\"cells\":[";
  for (std::uint32_t cell = 0; cell < zidozuze_v1::SLIDER_CELLS; ++cell) {
    if (cell != 0) line += ',';
    line += std::to_string(view.cells[cell]);
  }
  line += "],\"raw\":[";
  for (std::size_t i = 0; i < view.raw.size(); ++i) {
    if (i != 0) line += ',';
    line += '"';
    line += hex_byte(view.raw[i]);
    line += '"';
  }
  line += "]}";
  return line;
}

bool write_out(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    std::int64_t taken = platform::write_standard_output(text.data() + done, text.size() - done);
    if (taken <= 0) return false;
    done += static_cast<std::size_t>(taken);
  }
  return true;
}

}  // namespace lumenport::panel

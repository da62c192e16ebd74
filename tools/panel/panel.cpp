/*
 * Copies the shared input block into a fixed array, decodes that copy into buttons, sensors and
 * slider cells, and renders the result as labelled text rows or one JSON object. Both renderings
 * work from the decoded view and do not go back to the block, so they describe the same sample.
 * Nothing is kept between calls.
 */
#include "panel.hpp"

#include <algorithm>

#include "exports.hpp"
#include "json.hpp"
#include "lumenport_version.hpp"
#include "text.hpp"

namespace lumenport::panel {

namespace {

const char* box(bool on) { return on ? "[x]" : "[ ]"; }

// Where a row's text starts: "buttons  " and "sensors  " take the longest
// label and two blanks.
constexpr std::size_t LABEL_COLUMNS = 9;
// Bounds the sensor loops of the text and the JSON alike; sensors_text makes a bit's label by
// adding it to '0', which gives one digit only for bits below 10.
constexpr unsigned SENSOR_BITS = 6;

bool test_of(const GameInput& input) { return (input.buttons & HOST_TEST_BUTTON) != 0; }
bool service_of(const GameInput& input) { return (input.buttons & HOST_SERVICE_BUTTON) != 0; }
bool sensor_of(const GameInput& input, unsigned bit) { return ((input.sensors >> bit) & 1u) != 0; }

}  // namespace

std::string backing_file_path() { return shared_block::backing_file_path(shared_block::SHARED_INPUT_ID); }

// The array starts zeroed and the length is capped: a shorter block leaves zeros at the end, a
// longer one is cut.
Bytes sample(const shared_block::SharedInputHandle& block) {
  Bytes raw{};
  std::uint32_t length = std::min<std::uint32_t>(block.length(), shared_block::SHARED_INPUT_SIZE);
  for (std::uint32_t i = 0; i < length; ++i) raw[i] = shared_block::load_byte(block.base() + i);
  return raw;
}

// The byte at BUTTON_OFFSET goes into both the buttons and the sensors, which also need the second
// byte.
View decode(const Bytes& raw) {
  View view;
  view.raw = raw;
  std::uint8_t byte3 = raw[zidozuze_v1::BUTTON_OFFSET];
  std::uint8_t byte4 = raw[zidozuze_v1::SENSOR_HIGH_OFFSET];
  view.input.buttons = zidozuze_v1::buttons_from_report(byte3);
  view.input.sensors = zidozuze_v1::sensors_from_report(byte3, byte4);
  std::uint8_t cells[zidozuze_v1::SLIDER_CELLS];
  zidozuze_v1::decode_slider(raw, cells);
  std::copy(std::begin(cells), std::end(cells), view.input.cells.begin());
  return view;
}

std::string title() { return std::string("lumenport-panel ") + LUMENPORT_VERSION; }

// The label is padded, not cut: "cells" gets four blanks to reach column 9, while a label of nine
// or more characters still gets one.
std::string row(std::string_view label, std::string_view text) {
  std::string line(label);
  line.resize(std::max(line.size() + 1, LABEL_COLUMNS), ' ');
  line += text;
  return line;
}

std::string buttons_text(const GameInput& input) {
  return std::string("test ") + box(test_of(input)) + "  service " + box(service_of(input));
}

std::string sensors_text(const GameInput& input) {
  std::string text;
  for (unsigned bit = 0; bit < SENSOR_BITS; ++bit) {
    if (bit != 0) text += ' ';
    text += static_cast<char>('0' + bit);
    text += box(sensor_of(input, bit));
  }
  return text;
}

// One character per cell keeps the columns under the ruler; the cell's value survives only in the
// JSON.
std::string cells_text(const Cells& cells) {
  std::string text;
  for (std::uint8_t cell : cells) text += cell != 0 ? '#' : '.';
  return text;
}

std::vector<std::string> input_rows(const GameInput& input, Ruler ruler) {
  std::vector<std::string> rows = {row("buttons", buttons_text(input)), row("sensors", sensors_text(input))};
  if (ruler == Ruler::Shown) {
    // Cell numbers above their columns: 0, 8, 16, 24 and the last one.
    std::string marks(zidozuze_v1::SLIDER_CELLS, ' ');
    for (std::uint32_t cell : {0u, 8u, 16u, 24u}) {
      std::string number = std::to_string(cell);
      // Overwrites as many blanks as the number has digits, so the ruler keeps its width: 16 takes
      // columns 16 and 17.
      marks.replace(cell, number.size(), number);
    }
    const std::string last = std::to_string(zidozuze_v1::SLIDER_CELLS - 1);
    // Right-aligned, as a number starting at the last column would run past the cells.
    marks.replace(marks.size() - last.size(), last.size(), last);
    rows.push_back(row("", marks));
  }
  rows.push_back(row("cells", cells_text(input.cells)));
  return rows;
}

std::vector<std::string> view_rows(const View& view, Ruler ruler) {
  std::vector<std::string> rows = input_rows(view.input, ruler);
  std::string raw;
  for (std::uint8_t byte : view.raw) {
    if (!raw.empty()) raw += ' ';
    raw += hex_digits(byte, 2);
  }
  rows.push_back(row("raw", raw));
  return rows;
}

// Writes members only: the caller opens the object before and closes it after, as json_line does.
void write_view_members(JsonWriter& json, const View& view) {
  json.key("buttons").begin_object();
  json.key("test").boolean(test_of(view.input));
  json.key("service").boolean(service_of(view.input));
  json.end_object();
  json.key("sensors").begin_array();
  for (unsigned bit = 0; bit < SENSOR_BITS; ++bit) json.boolean(sensor_of(view.input, bit));
  json.end_array();
  json.key("cells").begin_array();
  for (std::uint8_t cell : view.input.cells) json.integer(cell);
  json.end_array();
  json.key("raw").begin_array();
  for (std::uint8_t byte : view.raw) json.string(hex_digits(byte, 2));
  json.end_array();
}

std::string json_line(const View& view, double time_ms) {
  JsonWriter json;
  json.begin_object();
  json.key("time_ms").fixed(time_ms, 3);
  write_view_members(json, view);
  json.end_object();
  return json.text();
}

}  // namespace lumenport::panel

#include "panel.hpp"

#include <algorithm>

#include "exports.hpp"
#include "json.hpp"
#include "lumenport_version.hpp"
#include "utf8.hpp"

namespace lumenport::panel {

namespace {

constexpr char HEX[] = "0123456789abcdef";

std::string hex_byte(std::uint8_t byte) { return {HEX[byte >> 4], HEX[byte & 0xF]}; }

const char* box(bool on) { return on ? "[x]" : "[ ]"; }

// Where a row's text starts: "buttons  " and "sensors  " take the longest
// label and two blanks.
constexpr std::size_t LABEL_COLUMNS = 9;
constexpr unsigned SENSOR_BITS = 6;

bool test_of(const GameInput& input) { return (input.buttons & HOST_TEST_BUTTON) != 0; }
bool service_of(const GameInput& input) { return (input.buttons & HOST_SERVICE_BUTTON) != 0; }
bool sensor_of(const GameInput& input, unsigned bit) { return ((input.sensors >> bit) & 1u) != 0; }

constexpr char32_t REPLACEMENT = 0xFFFD;

// The code point that starts at `at`, which moves past it; REPLACEMENT for a byte
// that starts no well-formed UTF-8 sequence, which moves past that byte alone.
char32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  char32_t c = 0;
  char32_t smallest = 0;  // below this, the sequence is overlong
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1Fu, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0Fu, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07u, smallest = 0x10000;
  } else {
    ++at;
    return REPLACEMENT;
  }
  if (at + length > text.size()) {
    ++at;
    return REPLACEMENT;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0u) != 0x80) {
      ++at;
      return REPLACEMENT;
    }
    c = (c << 6) | (byte(at + i) & 0x3Fu);
  }
  if (c < smallest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++at;
    return REPLACEMENT;
  }
  at += length;
  return c;
}

// Columns a printable code point takes in a terminal: 0 for combining marks, 2
// for the wide and full-width ranges of East Asian scripts and emoji, else 1.
int columns_of(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range COMBINING[] = {
      {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
      {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
  };
  static constexpr Range WIDE[] = {
      {0x1100, 0x115F},   {0x2329, 0x232A},   {0x2E80, 0x303E},   {0x3041, 0x33FF}, {0x3400, 0x4DBF},
      {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF}, {0xFE30, 0xFE4F},
      {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD},
      {0x30000, 0x3FFFD},
  };
  auto in = [c](const auto& ranges) {
    return std::any_of(std::begin(ranges), std::end(ranges), [c](Range r) { return c >= r.first && c <= r.last; });
  };
  if (in(COMBINING)) return 0;
  return in(WIDE) ? 2 : 1;
}

}  // namespace

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t from = at;
    char32_t c = next_code_point(text, at);
    if (c == REPLACEMENT && at - from == 1) {
      append_utf8(out, REPLACEMENT);
    } else {
      out.append(text.substr(from, at - from));
    }
  }
  return out;
}

namespace {

// fit_row, with the columns the row takes.
std::string fit(std::string_view text, int columns, int& used) {
  std::string out;
  used = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t from = at;
    char32_t c = next_code_point(text, at);
    bool control = c < 0x20 || (c >= 0x7F && c < 0xA0);
    int width = control ? 1 : columns_of(c);
    if (used + width > columns) break;
    used += width;
    if (control) {
      out += '?';
    } else if (c == REPLACEMENT) {
      append_utf8(out, REPLACEMENT);
    } else {
      out.append(text.substr(from, at - from));
    }
  }
  return out;
}

}  // namespace

std::string fit_row(std::string_view text, int columns) {
  int used = 0;
  return fit(text, columns, used);
}

std::string screen(const std::vector<std::string>& rows, TerminalSize size, bool clear_all) {
  std::string text = clear_all ? "\x1b[H\x1b[2J" : "";
  const std::size_t shown = std::min<std::size_t>(rows.size(), static_cast<std::size_t>(std::max(size.rows, 0)));
  for (std::size_t i = 0; i < shown; ++i) {
    // Each row placed by itself: a row that fills its line leaves the cursor
    // waiting to wrap, and no line feed may then scroll the screen.
    text += "\x1b[" + std::to_string(i + 1) + ";1H";
    int used = 0;
    text += fit(rows[i], size.columns, used);
    // The rest of the line cleared: shorter than what stood there before, the
    // row leaves nothing of it behind. A row that fills the line needs none,
    // and the cursor on its last column would clear that column's character.
    if (used < size.columns) text += "\x1b[K";
  }
  if (shown < static_cast<std::size_t>(size.rows)) text += "\x1b[" + std::to_string(shown + 1) + ";1H\x1b[J";
  return text;
}

std::string backing_file_path() { return shared_block::backing_file_path(shared_block::SHARED_INPUT_ID); }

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
  view.input.buttons = zidozuze_v1::buttons_from_report(byte3);
  view.input.sensors = zidozuze_v1::sensors_from_report(byte3, byte4);
  std::uint8_t cells[zidozuze_v1::SLIDER_CELLS];
  zidozuze_v1::decode_slider(raw.data(), static_cast<std::uint32_t>(raw.size()), cells);
  std::copy(std::begin(cells), std::end(cells), view.input.cells.begin());
  return view;
}

std::string title() { return std::string("lumenport-panel ") + LUMENPORT_VERSION; }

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

std::string cells_text(const Cells& cells) {
  std::string text;
  for (std::uint8_t cell : cells) text += cell != 0 ? '#' : '.';
  return text;
}

std::vector<std::string> input_rows(const GameInput& input, bool ruler) {
  std::vector<std::string> rows = {row("buttons", buttons_text(input)), row("sensors", sensors_text(input))};
  if (ruler) {
    // Cell numbers above their columns: 0, 8, 16, 24 and the last one.
    std::string marks(zidozuze_v1::SLIDER_CELLS, ' ');
    for (std::uint32_t cell : {0u, 8u, 16u, 24u}) {
      std::string number = std::to_string(cell);
      marks.replace(cell, number.size(), number);
    }
    const std::string last = std::to_string(zidozuze_v1::SLIDER_CELLS - 1);
    marks.replace(marks.size() - last.size(), last.size(), last);
    rows.push_back(row("", marks));
  }
  rows.push_back(row("cells", cells_text(input.cells)));
  return rows;
}

std::vector<std::string> view_rows(const View& view, bool ruler) {
  std::vector<std::string> rows = input_rows(view.input, ruler);
  std::string raw;
  for (std::uint8_t byte : view.raw) {
    if (!raw.empty()) raw += ' ';
    raw += hex_byte(byte);
  }
  rows.push_back(row("raw", raw));
  return rows;
}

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
  for (std::uint8_t byte : view.raw) json.string(hex_byte(byte));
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

/*
 * Builds JSON text front to back in one growing string. Keys, values and opening brackets first
 * pass through one step that decides on the comma, from a stack with a flag for each open bracket
 * and a mark left by the last key. Keys and string values share one escaping function.
 */
#include "json.hpp"

#include <cmath>
#include <cstdio>

#include "text.hpp"

namespace lumenport::panel {

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : valid_utf8(text)) {
    // Unsigned, so that the bytes of multi-byte characters, 0x80 and up, do not compare as below
    // 0x20.
    unsigned char byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void JsonWriter::separate() {
  // The key has already placed the comma, so its value takes none.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;
  // In [1,2] the 1 finds the flag true and clears it; the 2 finds it false and writes the comma.
  if (!empty_.back()) text_ += ',';
  empty_.back() = false;
}

JsonWriter& JsonWriter::open(char bracket) {
  separate();
  text_ += bracket;
  // Pushed after separate(), which has to see the enclosing bracket's flag.
  empty_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::close(char bracket) {
  text_ += bracket;
  if (!empty_.empty()) empty_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::begin_object() { return open('{'); }
JsonWriter& JsonWriter::end_object() { return close('}'); }
JsonWriter& JsonWriter::begin_array() { return open('['); }
JsonWriter& JsonWriter::end_array() { return close(']'); }

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  text_ += json_string(name);
  text_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  separate();
  text_ += json_string(text);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  separate();
  text_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value) {
  separate();
  text_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::fixed(double value, int decimals) {
  separate();
  // JSON has no infinity and no NaN.
  if (!std::isfinite(value)) {
    text_ += "null";
    return *this;
  }
  char number[64];
  std::snprintf(number, sizeof number, "%.*f", decimals, value);
  text_ += number;
  return *this;
}

}  // namespace lumenport::panel

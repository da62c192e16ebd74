#include "log/line.hpp"

#include "log/level.hpp"
#include "utf8.hpp"

namespace lumenport::log {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes one code point at the front of `text` and removes what it used. An
// ill-formed sequence yields U+FFFD and uses only its maximal valid prefix (at
// least one byte), so the byte that broke it starts the next sequence.
char32_t take_code_point(std::string_view& text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) {
    text.remove_prefix(1);
    return lead;
  }
  std::size_t length;
  char32_t value;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;  // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;  // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    text.remove_prefix(1);
    return REPLACEMENT;
  }
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
    if (i >= text.size() || byte(i) < lo || byte(i) > hi) {
      text.remove_prefix(i);
      return REPLACEMENT;
    }
    value = (value << 6) | (byte(i) & 0x3Fu);
  }
  text.remove_prefix(length);
  return value;
}

// Which characters are written as \u{...}: the C0 and C1 controls and DEL, the
// soft hyphen, the invisible format characters of General Punctuation (zero-width
// and direction marks, line and paragraph separators, embeddings, invisible
// operators, isolates), the byte order mark and the noncharacters. This is the
// part of Rust's escape_debug that log text meets in practice; the rest of
// Unicode is written as it is.
bool is_printable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c < 0x7F) return true;
  if (c <= 0x9F || c == 0xAD) return false;
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F))
    return false;
  if (c == 0xFEFF) return false;
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;
  if ((c & 0xFFFE) == 0xFFFE) return false;
  return true;
}

void append_hex_escape(std::string& out, char32_t c) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  char digits[8];
  int count = 0;
  do {
    digits[count++] = DIGITS[c & 0xF];
    c >>= 4;
  } while (c != 0);
  out += "\\u{";
  while (count > 0) out += digits[--count];
  out += '}';
}

}  // namespace

std::string format_line(std::uint32_t level, std::string_view target, std::string_view message) {
  const std::string_view word = level_word(level);
  std::string line;
  line.reserve(word.size() + 1 + target.size() + 4 + message.size() + 1);
  line += word;
  line += ' ';
  line += target;
  line += " -> ";
  line += message;
  line += '\n';
  return line;
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    char32_t c = take_code_point(text);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (is_printable(c)) {
          append_utf8(out, c);
        } else {
          append_hex_escape(out, c);
        }
    }
  }
  out += '"';
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

}  // namespace lumenport::log

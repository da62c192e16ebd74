// The quoted form of a text: never a raw control character (C0, DEL, or C1 as
// UTF-8), and read back as a string literal it gives the text itself when the
// text is well-formed UTF-8; otherwise well-formed UTF-8 whose quoted form is the
// same, each ill-formed sequence having become U+FFFD.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "log/line.hpp"
#include "utf8.hpp"

namespace lplog = lumenport::log;

namespace {

// Reads a string literal written by quoted(); nothing when it is not one.
std::optional<std::string> unquote(std::string_view literal) {
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return std::nullopt;
  std::string_view body = literal.substr(1, literal.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '"') return std::nullopt;  // an unescaped quote inside
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == body.size()) return std::nullopt;
    switch (body[i]) {
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case '0': out += '\0'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'u': {
        if (++i == body.size() || body[i] != '{') return std::nullopt;
        std::uint32_t value = 0;
        std::size_t digits = 0;
        for (++i; i < body.size() && body[i] != '}'; ++i, ++digits) {
          char h = body[i];
          int v = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1;
          if (v < 0 || digits == 6) return std::nullopt;
          value = value * 16 + static_cast<std::uint32_t>(v);
        }
        if (i == body.size() || digits == 0 || value > 0x10FFFF) return std::nullopt;
        lumenport::append_utf8(out, static_cast<char32_t>(value));
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

// Well-formed UTF-8 by the table of well-formed byte sequences (shortest form, no
// surrogates, nothing past U+10FFFF).
bool well_formed(std::string_view text) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  for (std::size_t i = 0; i < text.size();) {
    unsigned char b = at(i);
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    if (at(i + 1) < low || at(i + 1) > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (at(i + k) < 0x80 || at(i + k) > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string literal = lplog::quoted(text);

  for (std::size_t i = 0; i < literal.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(literal[i]);
    FUZZ_CHECK(c >= 0x20 && c != 0x7F);
    if (c == 0xC2 && i + 1 < literal.size()) {
      unsigned char next = static_cast<unsigned char>(literal[i + 1]);
      FUZZ_CHECK(next < 0x80 || next > 0x9F);
    }
  }
  FUZZ_CHECK(well_formed(literal));

  std::optional<std::string> back = unquote(literal);
  FUZZ_CHECK(back.has_value());
  if (well_formed(text)) {
    FUZZ_CHECK(*back == text);
  } else {
    FUZZ_CHECK(well_formed(*back));
    FUZZ_CHECK(lplog::quoted(*back) == literal);
    FUZZ_CHECK(back->find("\xEF\xBF\xBD") != std::string::npos);
  }

  // Appending goes after what the buffer holds and writes the same form.
  std::string appended = "prefix";
  lplog::append_quoted(appended, text);
  FUZZ_CHECK(appended == "prefix" + literal);
  return 0;
}

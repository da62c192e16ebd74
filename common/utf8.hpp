// UTF-8 encoding of code points and of UTF-16 text, for the logger's quoted
// form, the native profile reader, the panel's view of a DLL's version and the
// Windows calls that answer in UTF-16.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumenport {

// Appends the UTF-8 bytes of `c` (at most U+10FFFF) to `out`.
inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// UTF-16 text as UTF-8: `count` code units, unit_at(i) the i-th of them. A
// surrogate pair is one code point; a lone surrogate becomes U+FFFD, as
// WideCharToMultiByte writes it.
template <class UnitAt>
std::string utf8_from_utf16(std::size_t count, UnitAt unit_at) {
  std::string out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char32_t c = unit_at(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count) {
      const char32_t next = unit_at(i + 1);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8(out, c >= 0xD800 && c <= 0xDFFF ? char32_t{0xFFFD} : c);
  }
  return out;
}

inline std::string utf8_from_utf16(std::u16string_view text) {
  return utf8_from_utf16(text.size(), [text](std::size_t i) { return static_cast<char32_t>(text[i]); });
}

#if defined(_WIN32)
// Windows's wide strings are UTF-16.
inline std::string utf8_from_utf16(std::wstring_view text) {
  return utf8_from_utf16(text.size(), [text](std::size_t i) { return static_cast<char32_t>(static_cast<char16_t>(text[i])); });
}
#endif

}  // namespace lumenport

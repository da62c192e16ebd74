// The UTF-16 to UTF-8 conversion every caller shares: pairs, lone surrogates,
// and (on Windows) the same bytes WideCharToMultiByte writes.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "utf8.hpp"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

using lumenport::utf8_from_utf16;

struct Utf16Case {
  const char* name;
  std::u16string text;
  std::string utf8;
};

const Utf16Case utf16_cases[] = {
    {"empty", u"", ""},
    {"ascii", u"ab c", "ab c"},
    {"a zero inside", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
    {"two bytes", u"\u00E9", "\xC3\xA9"},
    {"three bytes", u"\u20AC", "\xE2\x82\xAC"},
    {"last of the basic plane", u"\uFFFF", "\xEF\xBF\xBF"},
    {"a pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
    {"the last pair", u"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF"},
    {"lone high at the end", u"a\xD800", "a\xEF\xBF\xBD"},
    {"lone low", u"\xDC00z", "\xEF\xBF\xBDz"},
    {"high before a letter", u"\xD83Dx", "\xEF\xBF\xBDx"},
    {"two highs, then a low", u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    {"low before high", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
};

TEST(Utf8FromUtf16, EncodesPairsAndReplacesLoneSurrogates) {
  for (const Utf16Case& c : utf16_cases) {
    EXPECT_EQ(utf8_from_utf16(c.text), c.utf8) << c.name;
  }
}

TEST(Utf8FromUtf16, TakesItsUnitsFromAnAccessor) {
  // Big-endian bytes, as a UTF-16 file holds them.
  const std::string bytes("\xD8\x3D\xDE\x00\x00\x41", 6);
  const std::string utf8 = utf8_from_utf16(bytes.size() / 2, [&](std::size_t i) -> char32_t {
    return (static_cast<unsigned char>(bytes[2 * i]) << 8u) | static_cast<unsigned char>(bytes[2 * i + 1]);
  });
  EXPECT_EQ(utf8, "\xF0\x9F\x98\x80" "A");
}

#if defined(_WIN32)
TEST(Utf8FromUtf16, WritesWhatWideCharToMultiByteWrites) {
  for (const Utf16Case& c : utf16_cases) {
    const std::wstring wide(c.text.begin(), c.text.end());
    std::string expected;
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    if (size > 0) {
      expected.assign(static_cast<std::size_t>(size), '\0');
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), expected.data(), size, nullptr,
                          nullptr);
    }
    EXPECT_EQ(expected, c.utf8) << c.name;
    EXPECT_EQ(utf8_from_utf16(std::wstring_view(wide)), c.utf8) << c.name;
  }
}
#endif

}  // namespace

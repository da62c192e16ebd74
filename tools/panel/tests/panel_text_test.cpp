// The panel's text helpers: rows cut to the terminal's width, the screen drawn
// from them, and the UTF-8 and JSON forms of names that come from the system.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_check.hpp"
#include "json.hpp"
#include "panel.hpp"

namespace {

using namespace lumenport;

struct FitCase {
  const char* name;
  std::string text;
  int columns;
  std::string row;
};

TEST(PanelText, RowsAreCutToTheColumnsTheyTake) {
  const std::string e_acute = "\xC3\xA9";        // one column
  const std::string kanji = "\xE6\xBC\xA2";      // two columns
  const std::string combining = "\xCC\x81";      // none: it sits on the letter before it
  const std::string replacement = "\xEF\xBF\xBD";
  const FitCase cases[] = {
      {"shorter than the width", "abc", 10, "abc"},
      {"exactly the width", "abcde", 5, "abcde"},
      {"cut at the width", "abcdefgh", 5, "abcde"},
      {"no columns", "abc", 0, ""},
      {"two-byte letters count one column each", e_acute + e_acute + e_acute + "x", 3, e_acute + e_acute + e_acute},
      {"a wide character that fits", "a" + kanji + "b", 3, "a" + kanji},
      {"a wide character that would cross the edge stays out", "ab" + kanji, 3, "ab"},
      {"a combining mark takes no column", "e" + combining + "fg", 2, "e" + combining + "f"},
      {"an escape sequence shows as text", "a\x1b[2Jb", 10, "a?[2Jb"},
      {"tab, carriage return, line feed and C1 controls", "a\tb\rc\nd\xC2\x9B" "e", 20, "a?b?c?d?e"},
      {"a byte that is not UTF-8", "a\xFF" "b", 10, "a" + replacement + "b"},
      {"a sequence cut short", "a\xE6\xBC", 10, "a" + replacement + replacement},
      {"an overlong slash", "\xC0\xAF", 10, replacement + replacement},
      {"a surrogate", "\xED\xA0\x80", 10, replacement + replacement + replacement},
  };
  for (const FitCase& c : cases) {
    EXPECT_EQ(panel::fit_row(c.text, c.columns), c.row) << c.name;
  }
}

TEST(PanelText, ScreenPlacesEachRowAndClearsWhatItDoesNotFill) {
  const std::vector<std::string> rows = {"title", "0123456789ABCDEF", ""};
  // Each row placed by itself, cleared to its end unless it fills the line;
  // the rest of the screen below cleared.
  EXPECT_EQ(panel::screen(rows, {10, 24}, false),
            "\x1b[1;1Htitle\x1b[K"
            "\x1b[2;1H0123456789"
            "\x1b[3;1H\x1b[K"
            "\x1b[4;1H\x1b[J");
  // After a change of size: the whole screen cleared first.
  EXPECT_EQ(panel::screen(rows, {40, 24}, true),
            "\x1b[H\x1b[2J"
            "\x1b[1;1Htitle\x1b[K"
            "\x1b[2;1H0123456789ABCDEF\x1b[K"
            "\x1b[3;1H\x1b[K"
            "\x1b[4;1H\x1b[J");
  // A screen with fewer rows than the view: its top rows only, with no line
  // feed that could scroll it.
  EXPECT_EQ(panel::screen(rows, {40, 2}, false),
            "\x1b[1;1Htitle\x1b[K"
            "\x1b[2;1H0123456789ABCDEF\x1b[K");
}

TEST(PanelText, JsonStringsAreValidUtf8WithTheirSpecialCharactersEscaped) {
  const struct {
    const char* name;
    std::string text;
    std::string json;
  } cases[] = {
      {"plain", "C:\\Games", "\"C:\\\\Games\""},
      {"quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"control characters and DEL", std::string("a\x01\n\x1f\x7f", 5), "\"a\\u0001\\u000a\\u001f\\u007f\""},
      {"a zero byte", std::string("a\0b", 3), "\"a\\u0000b\""},
      {"UTF-8 kept", "caf\xC3\xA9 \xE6\xBC\xA2 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE6\xBC\xA2 \xF0\x9F\x98\x80\""},
      {"a byte 0xFF", "odd-\xFF-name", "\"odd-\xEF\xBF\xBD-name\""},
      {"Latin-1 bytes", "caf\xE9", "\"caf\xEF\xBF\xBD\""},
      {"a lone continuation byte", "\x80", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    const std::string json = panel::json_string(c.text);
    EXPECT_EQ(json, c.json) << c.name;
    EXPECT_EQ(paneltest::json_error(json), std::nullopt) << c.name;
  }
  // Valid text is left as it is; each byte that starts no sequence is one U+FFFD.
  EXPECT_EQ(panel::valid_utf8("\xE6\xBC\xA2"), "\xE6\xBC\xA2");
  EXPECT_EQ(panel::valid_utf8("\xE6\xBC"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace

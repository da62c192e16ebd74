// The panel's text helpers: the rows every view shares, rows cut to the
// terminal's width, the screen drawn from them, the UTF-8 and JSON forms of
// names that come from the system, and the JSON writer.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "exports.hpp"

#include "json_check.hpp"
#include "json.hpp"
#include "panel.hpp"
#include "text.hpp"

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

// The changes of a frame, written as one line: "clear" for the whole screen
// cleared, "N:text" for row N rewritten, "below N" for the lines from row N
// down cleared.
std::string changes(const panel::ScreenUpdate& update) {
  std::vector<std::string> parts;
  if (update.clear_all) parts.emplace_back("clear");
  for (const panel::ScreenUpdate::Row& row : update.rows) parts.push_back(std::to_string(row.index) + ":" + row.text);
  if (update.clear_from) parts.push_back("below " + std::to_string(*update.clear_from));
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

TEST(PanelText, ScreenRedrawsEverythingOnlyOnTheFirstFrameAndAfterAResize) {
  const std::vector<std::string> rows = {"title", "0123456789ABCDEF", ""};
  // The first frame: the whole screen cleared, then each row cut to the width.
  panel::Screen screen;
  EXPECT_EQ(changes(screen.draw(rows, {10, 24})), "clear 0:title 1:0123456789 2:");
  // After a change of size: cleared and drawn again.
  EXPECT_EQ(changes(screen.draw(rows, {40, 24})), "clear 0:title 1:0123456789ABCDEF 2:");
  // A screen with fewer rows than the view: its top rows only.
  EXPECT_EQ(changes(screen.draw(rows, {40, 2})), "clear 0:title 1:0123456789ABCDEF");
}

TEST(PanelText, ScreenRewritesOnlyTheRowsThatChanged) {
  panel::Screen screen;
  const panel::TerminalSize size{20, 24};
  screen.draw({"title", "cells ....", "changes 0", "log"}, size);
  // The same frame again changes nothing.
  EXPECT_EQ(changes(screen.draw({"title", "cells ....", "changes 0", "log"}, size)), "");
  // One row changed: that row alone.
  EXPECT_EQ(changes(screen.draw({"title", "cells .#..", "changes 0", "log"}, size)), "1:cells .#..");
  // A row that differs only beyond the width looks the same once cut.
  EXPECT_EQ(changes(screen.draw({"title", "cells .#..", "changes 0", "log 0123456789012345 a"}, size)),
            "3:log 0123456789012345");
  EXPECT_EQ(changes(screen.draw({"title", "cells .#..", "changes 0", "log 0123456789012345 b"}, size)), "");
  // Fewer rows: the changed one, then the lines below the last row cleared.
  EXPECT_EQ(changes(screen.draw({"title", "cells ...."}, size)), "1:cells .... below 2");
  // More rows again: the new rows drawn.
  EXPECT_EQ(changes(screen.draw({"title", "cells ....", "", "log"}, size)), "2: 3:log");
  // Rows below the screen's last are left out, and a change there changes nothing.
  EXPECT_EQ(changes(screen.draw({"title", "cells ....", "", "log", "more"}, {20, 4})),
            "clear 0:title 1:cells .... 2: 3:log");
  EXPECT_EQ(changes(screen.draw({"title", "cells ....", "", "log", "other"}, {20, 4})), "");
}

TEST(PanelText, ScreenChangesAsVtTextPlaceEachRowAndClearItsLineFirst) {
  panel::ScreenUpdate update;
  EXPECT_EQ(panel::vt_text(update), "");
  update.clear_all = true;
  update.rows = {{0, "title"}, {1, "0123456789"}, {2, ""}};
  // Each row placed by itself and its line cleared before its text, so that a
  // row that fills the line needs nothing after it; no line feed anywhere.
  EXPECT_EQ(panel::vt_text(update),
            "\x1b[H\x1b[2J"
            "\x1b[1;1H\x1b[Ktitle"
            "\x1b[2;1H\x1b[K0123456789"
            "\x1b[3;1H\x1b[K");
  update.clear_all = false;
  update.rows = {{11, "rate"}};
  update.clear_from = 12;
  EXPECT_EQ(panel::vt_text(update), "\x1b[12;1H\x1b[Krate\x1b[13;1H\x1b[J");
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

TEST(PanelText, HexDigitsKeepTheirLeadingZerosAndOnlyTheLowDigits) {
  struct Case {
    std::uint32_t value;
    int digits;
    panel::HexLetters letters;
    const char* expected;
  };
  const Case cases[] = {
      {0x0102, 4, panel::HexLetters::Lower, "0102"},          // the API version
      {0x0A, 2, panel::HexLetters::Lower, "0a"},              // a raw byte
      {0x1CCF, 4, panel::HexLetters::Upper, "1CCF"},          // a USB id
      {0x80004005, 8, panel::HexLetters::Lower, "80004005"},  // an HRESULT, every bit
      {0x12345, 4, panel::HexLetters::Upper, "2345"},         // cut to the digits asked for
      {0, 0, panel::HexLetters::Lower, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(panel::hex_digits(c.value, c.digits, c.letters), c.expected) << c.expected;
}

TEST(PanelText, InputRowsLineTheirTextsUpBehindTheLabels) {
  panel::GameInput input;
  input.buttons = HOST_TEST_BUTTON;
  input.sensors = 0x21;  // bits 0 and 5
  input.cells.front() = 255;
  input.cells.back() = 255;
  const std::vector<std::string> rows = {
      "buttons  test [x]  service [ ]",
      "sensors  0[x] 1[ ] 2[ ] 3[ ] 4[ ] 5[x]",
      "         0       8       16      24    31",
      "cells    #..............................#",
  };
  EXPECT_EQ(panel::input_rows(input, panel::Ruler::Shown), rows);
  EXPECT_EQ(panel::input_rows(input, panel::Ruler::Hidden), std::vector<std::string>({rows[0], rows[1], rows[3]}));
  // A label as long as the column still has a blank after it.
  EXPECT_EQ(panel::row("changes", "5"), "changes  5");
  EXPECT_EQ(panel::row("", "(x)"), "         (x)");
  EXPECT_EQ(panel::row("lumenport", "x"), "lumenport x");
}

TEST(PanelText, JsonWriterPutsInCommasAndEscapesAtEveryDepth) {
  const struct {
    const char* name;
    std::function<void(panel::JsonWriter&)> write;
    std::string json;
  } cases[] = {
      {"empty object", [](panel::JsonWriter& j) { j.begin_object().end_object(); }, "{}"},
      {"empty array", [](panel::JsonWriter& j) { j.begin_array().end_array(); }, "[]"},
      {"members after nested values",
       [](panel::JsonWriter& j) {
         j.begin_object().key("a").begin_array().integer(1).begin_object().key("b").boolean(true).end_object();
         j.begin_array().end_array().end_array().key("c").string("x").key("d").begin_object().end_object();
         j.end_object();
       },
       R"({"a":[1,{"b":true},[]],"c":"x","d":{}})"},
      {"objects side by side in an array",
       [](panel::JsonWriter& j) {
         j.begin_array().begin_object().key("a").integer(-1).end_object();
         j.begin_object().key("b").integer(2).end_object().end_array();
       },
       R"([{"a":-1},{"b":2}])"},
      {"numbers with fixed decimals; none for what JSON cannot hold",
       [](panel::JsonWriter& j) {
         j.begin_array().fixed(1.5, 3).fixed(2.26, 1).fixed(0, 0);
         j.fixed(std::numeric_limits<double>::quiet_NaN(), 1).fixed(std::numeric_limits<double>::infinity(), 1);
         j.end_array();
       },
       "[1.500,2.3,0,null,null]"},
      {"names and strings escaped, bytes that are not UTF-8 replaced",
       [](panel::JsonWriter& j) { j.begin_object().key("q\"\xFF").string("a\\b\n").end_object(); },
       "{\"q\\\"\xEF\xBF\xBD\":\"a\\\\b\\u000a\"}"},
  };
  for (const auto& c : cases) {
    panel::JsonWriter json;
    c.write(json);
    EXPECT_EQ(json.text(), c.json) << c.name;
    EXPECT_EQ(paneltest::json_error(json.text()), std::nullopt) << c.name;
  }
}

}  // namespace

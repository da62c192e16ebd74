// The text of a record: the quoted form of a value and the line's format.
#include "log/line.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "log/level.hpp"

namespace lumenport::log {
namespace {

using namespace std::string_literals;

TEST(Quoted, EscapesLikeAStringLiteral) {
  const std::pair<std::string, std::string> cases[] = {
      {"Device not found.", R"("Device not found.")"},
      {"", R"("")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\games\)", R"("C:\\games\\")"},
      {"it's", R"("it's")"},
      // A shared-block failure names its backing file: a user's temporary folder
      // keeps the letters of the user's name.
      {"C:\\Users\\Zo\xc3\xab \xe5\xb1\xb1\xe7\x94\xb0\\AppData\\Local\\Temp\\lumenport-shmem",
       "\"C:\\\\Users\\\\Zo\xc3\xab \xe5\xb1\xb1\xe7\x94\xb0\\\\AppData\\\\Local\\\\Temp\\\\lumenport-shmem\""},
      {"a\0b"s, R"("a\0b")"},
      {"\t\n\r", R"("\t\n\r")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x8e\xb5", "\"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x8e\xb5\""},
      {"a\xe2\x80\x8b" "b", R"("a\u{200b}b")"},
      {"\xc2\x85|\xc2\xad|\xe2\x80\xa8|\xe2\x81\xa6|\xef\xbb\xbf", R"("\u{85}|\u{ad}|\u{2028}|\u{2066}|\u{feff}")"},
      {"\xef\xb7\x90|\xef\xbf\xbe|\xf4\x8f\xbf\xbf", R"("\u{fdd0}|\u{fffe}|\u{10ffff}")"},
      // Ill-formed UTF-8 becomes U+FFFD, one per maximal ill-formed piece; the
      // byte that ends a broken sequence is read again as a start.
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"\xe2\x82" "x", "\"\xef\xbf\xbd" "x\""},
      {"\xe2\x82\"", "\"\xef\xbf\xbd\\\"\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xf0\x9f\x8e", "\"\xef\xbf\xbd\""},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(log::quoted(text), expected);
  }
}

TEST(Quoted, AppendsToWhatIsThere) {
  std::string out = "Could not initialize controller: ";
  append_quoted(out, "Device not found.");
  EXPECT_EQ(out, R"(Could not initialize controller: "Device not found.")");
}

TEST(FormatLine, LevelTargetArrowMessage) {
  const std::pair<std::uint32_t, std::string> cases[] = {
      {Error, "ERROR lumenport -> m\n"}, {Warn, "WARN lumenport -> m\n"},   {Info, "INFO lumenport -> m\n"},
      {Debug, "DEBUG lumenport -> m\n"}, {Trace, "TRACE lumenport -> m\n"},
  };
  for (const auto& [level, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(format_line(level, "lumenport", "m"), expected);
  }
  EXPECT_EQ(format_line(Error, "lumenport", "Could not initialize controller: " + log::quoted("Device not found.")),
            "ERROR lumenport -> Could not initialize controller: \"Device not found.\"\n");
}

}  // namespace
}  // namespace lumenport::log

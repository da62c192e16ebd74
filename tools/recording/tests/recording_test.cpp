// The recording format: what the writer makes reads back as it was, and each
// kind of damaged file is refused with the line it is on.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "recording.hpp"

namespace {

using namespace lumenport::recording;

// `bytes` may hold at most MAX_REPORT_BYTES entries, as the copy goes into the report's fixed
// array. Bytes past `length` keep the zero they start with, and that matters: the defaulted
// operator== compares the whole array, not only its first `length` bytes.
Report report(std::uint64_t at_us, std::vector<std::uint8_t> bytes) {
  Report r;
  r.at_us = at_us;
  r.length = static_cast<std::uint8_t>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), r.bytes.begin());
  return r;
}

lumenport::Result<std::vector<Report>, ReadError> read(const std::string& text) {
  std::istringstream in(text);
  return read_recording(in);
}

// Puts a recording together from the header, one line per report and the end line, checks some
// lines literally, then reads it back. A round trip alone would still pass if writer and reader
// changed the format in the same way; the literal lines would not.
TEST(Recording, WhatTheWriterMakesReadsBack) {
  const std::vector<Report> reports = {
      report(0, {0x00, 0x00, 0x00, 0x1c, 0x04, 0x00, 0x00, 0x00, 0x02, 0x5a, 0xa5}),
      report(1000, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
      // Two at the same microsecond, a short one and one of no bytes: as a
      // controller may send them.
      report(1000, {0x01}),
      report(1999, {}),
      report(4611686018427387904ull, {0x80, 0x7f}),
  };
  std::string text = header_text({"made by a test", "a comment\nof two lines"});
  for (const Report& r : reports) text += report_line(r);
  text += end_line(reports.size());
  EXPECT_EQ(text.substr(0, text.find('\n')), "lumenport-recording 1");
  EXPECT_NE(text.find("\n# a comment of two lines\n"), std::string::npos);
  // Each byte is two lower-case digits with its leading zero, so 0x04 is written 04 and the 11
  // bytes make 22 digits.
  EXPECT_NE(text.find("\n0 0000001c04000000025aa5\n"), std::string::npos);
  EXPECT_NE(text.find("\n1999 -\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\nend 5 reports\n"));
  auto read_back = read(text);
  ASSERT_TRUE(read_back) << read_back.error().text();
  EXPECT_EQ(read_back.value(), reports);
}

TEST(Recording, ReadsWhatAPersonMayHaveDoneToAWholeFile) {
  // Windows line ends, upper-case digits, comments between reports, no reports.
  auto crlf = read("lumenport-recording 1\r\n# x\r\n5 0A0b\r\n# y\r\n7 -\r\nend 2 reports\r\n");
  ASSERT_TRUE(crlf) << crlf.error().text();
  EXPECT_EQ(crlf.value(), (std::vector<Report>{report(5, {0x0a, 0x0b}), report(7, {})}));
  // A count of one goes with the singular "report" in the end line.
  auto one = read("lumenport-recording 1\n3 00\nend 1 report\n");
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one.value().size(), 1u);
  // This end line has no line feed and is still accepted, since it can be read in full. "end 1
  // rep" in the damage cases below is refused.
  auto none = read("lumenport-recording 1\nend 0 reports");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none.value().empty());
}

// `line` counts from 1, and `what` is compared as a whole, so rewording a message in the reader
// means changing it here too.
struct Damaged {
  const char* name;
  std::string text;
  std::size_t line;
  std::string what;
};

TEST(Recording, EachDamageIsNamedWithItsLine) {
  const std::string head = "lumenport-recording 1\n# c\n0 00\n";
  // One character over the limit. All of it is digits, so the expected message shows that the
  // length is judged before the content.
  const std::string too_long(MAX_LINE_LENGTH + 1, '0');
  // Positions in the hex messages count from 1 within the line: in "1000 00zz" the time and the
  // blank take 1 to 5 and the zeros 6 and 7, so the first z is at 8. A missing end line is
  // reported at the line where it would have stood.
  const std::vector<Damaged> cases = {
      {"empty", "", 1, "the file is empty: not a lumenport recording"},
      {"another file", "hello\n", 1, "not a lumenport recording: its first line is not 'lumenport-recording 1'"},
      {"a later version", "lumenport-recording 2\n0 00\nend 1 report\n", 1,
       "version '2', made by another lumenport-panel: this one reads version 1 only"},
      {"no version", "lumenport-recording x\n", 1, "version 'x': this one reads version 1 only"},
      {"cut after a report", head + "1000 0000", 4,
       "the last line has no line end: the recording was cut short (it has no end line)"},
      {"cut at a line end", head, 4, "the recording ends without its end line: it was cut short"},
      {"cut in the end line", head + "end 1 rep", 4,
       "the last line has no line end: the recording was cut short (it has no end line)"},
      {"odd digits", head + "1000 000\n", 4, "bad hex: 3 digits, an odd number (two digits make a byte)"},
      {"not hex", head + "1000 00zz\n", 4, "bad hex: 'z' at position 8 is not a hex digit"},
      {"a control byte", head + "1000 0\x1b\n", 4, "bad hex: byte 0x1b at position 7 is not a hex digit"},
      {"no digits", head + "1000 \n", 4, "bad hex: no digits after the time (\"-\" stands for a report of no bytes)"},
      {"too long a report", head + "1000 " + std::string(24, '0') + "\n", 4,
       "a report of 12 bytes: the controller's reports are at most 11 bytes as lumenport reads them"},
      {"time goes back", head + "1000 00\n999 00\nend 3 reports\n", 5,
       "the time goes back: 999 us comes after 1000 us"},
      {"bad time", head + "-5 00\n", 4, "bad time '-5': a report line starts with a whole number of microseconds"},
      {"no blank", head + "1000\n", 4,
       "not a report line: a report line is the time in microseconds, a blank and the report's hex digits"},
      {"an end line that miscounts", head + "end 2 reports\n", 4,
       "the end line counts 2 reports, but 1 report came before it: lines are missing or were added"},
      {"a bad end line", head + "end one\n", 4, "a bad end line: it is 'end N reports', N the number of reports before it"},
      {"a line after the end", head + "end 1 report\n5 00\n", 5, "a line after the end line: the end line comes last"},
      {"a long line", head + too_long + "\n", 4, "longer than 512 characters: not a recording's line"},
  };
  for (const Damaged& c : cases) {
    auto read_back = read(c.text);
    // ASSERT leaves the test at the first case that reads without a fault, as there is no error to
    // look at then; the EXPECTs below let the remaining cases run.
    ASSERT_FALSE(read_back) << c.name;
    EXPECT_EQ(read_back.error().line, c.line) << c.name;
    EXPECT_EQ(read_back.error().what, c.what) << c.name;
  }
}

}  // namespace

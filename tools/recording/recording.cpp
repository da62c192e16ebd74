/*
 * Writes and reads recordings of a controller's reports as lines of text. header_text, report_line
 * and end_line each build a piece, to be put out in that order, with the true number of reports in
 * the end line. read_recording takes lines from next_line, parses them with report_of and checks
 * the end line against end_line's own text, so a change to the written form changes what is
 * accepted. Reading is all or nothing: the first fault returns a ReadError with its line number,
 * and the reports read so far are dropped.
 */
#include "recording.hpp"

#include <cstdio>
#include <optional>

namespace lumenport::recording {

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";
// Also the limit for the end line's count, which is no time but goes through the same decimal().
constexpr std::uint64_t MAX_TIME_US = 1ull << 62;

// Takes capitals too, though report_line writes small letters. The -1 must be caught before digits
// are combined, as report_of does in a pass of its own.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A character of a line as a message shows it: printable ASCII in quotes, any
// other byte by its value, so that no control character reaches a terminal.
std::string shown(char c) {
  // Where char is signed, a byte such as 0xE9 would be negative and print as 0xffffffe9 without
  // this cast.
  const auto byte = static_cast<unsigned char>(c);
  char text[16];
  if (byte >= 0x20 && byte < 0x7F) {
    std::snprintf(text, sizeof text, "'%c'", byte);
  } else {
    std::snprintf(text, sizeof text, "byte 0x%02x", byte);
  }
  return text;
}

// Decimal digits and nothing else, up to `max`; null otherwise.
std::optional<std::uint64_t> decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so nothing overflows. With max 100 and value 10, digit 0 passes
    // (100 / 10 is 10) and digit 1 does not (99 / 10 is 9). `max` must be at least 9, or max -
    // digit wraps around.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string reports_word(std::uint64_t count) { return count == 1 ? " report" : " reports"; }

// One line of `in` without its line end: false at the end of the input, with
// `cut` set when the last line had no line feed. A line longer than
// MAX_LINE_LENGTH stops the read with `too_long` set.
bool next_line(std::istream& in, std::string& line, bool& cut, bool& too_long) {
  line.clear();
  cut = false;
  too_long = false;
  // An int, so that the byte 0xFF stays distinct from the end of the input.
  for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get()) {
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    // A line of exactly MAX_LINE_LENGTH characters passes if its line feed comes next; a CR counts
    // as one of them. The rest of a longer line stays unread, so the caller must stop here.
    if (line.size() == MAX_LINE_LENGTH) {
      too_long = true;
      return true;
    }
    line.push_back(static_cast<char>(c));
  }
  // Characters without a line feed are still handed out as a line, any CR at their end kept; with
  // none left, the input is over.
  cut = !line.empty();
  return cut;
}

// The report of one report line, or what is wrong with it.
Result<Report, std::string> report_of(std::string_view line) {
  // Splits at the first blank only; a second one lands in the hex part and is refused there as no
  // hex digit.
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) {
    return failure(std::string("not a report line: a report line is the time in microseconds, a blank and the "
                               "report's hex digits"));
  }
  const std::string_view time = line.substr(0, blank);
  const std::string_view hex = line.substr(blank + 1);
  const std::optional<std::uint64_t> at = decimal(time, MAX_TIME_US);
  if (!at) {
    return failure("bad time '" + std::string(time.substr(0, 24)) +
                   "': a report line starts with a whole number of microseconds");
  }
  Report report;
  report.at_us = *at;
  if (hex == "-") return report;
  if (hex.empty()) return failure(std::string("bad hex: no digits after the time (\"-\" stands for a report of no bytes)"));
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (hex_value(hex[i]) < 0) {
      // Positions count from 1 over the whole line: in "12 0g" the blank is at index 2 and the g
      // at i = 1, so 2 + 2 + 1 names the fifth character.
      return failure("bad hex: " + shown(hex[i]) + " at position " + std::to_string(blank + 2 + i) +
                     " is not a hex digit");
    }
  }
  if (hex.size() % 2 != 0) {
    return failure("bad hex: " + std::to_string(hex.size()) + " digits, an odd number (two digits make a byte)");
  }
  // Must come before the length is narrowed to a byte and the bytes are stored, as both rely on
  // this limit.
  if (hex.size() / 2 > MAX_REPORT_BYTES) {
    return failure("a report of " + std::to_string(hex.size() / 2) + " bytes: the controller's reports are at most " +
                   std::to_string(MAX_REPORT_BYTES) + " bytes as lumenport reads them");
  }
  report.length = static_cast<std::uint8_t>(hex.size() / 2);
  for (std::size_t i = 0; i < report.length; ++i) {
    report.bytes[i] = static_cast<std::uint8_t>(hex_value(hex[2 * i]) * 16 + hex_value(hex[2 * i + 1]));
  }
  return report;
}

}  // namespace

std::string header_text(const std::vector<std::string>& comments) {
  std::string text = std::string(MAGIC) + " " + std::to_string(FORMAT_VERSION) + "\n";
  for (std::string comment : comments) {
    for (char& c : comment) {
      // A line end inside a comment would start a new line, which read_recording would take for a
      // report.
      if (c == '\n' || c == '\r') c = ' ';
    }
    text += "# " + comment + "\n";
  }
  return text;
}

std::string report_line(const Report& report) {
  std::string line = std::to_string(report.at_us) + " ";
  if (report.length == 0) return line + "-\n";
  // The second bound holds the line to the number of bytes that report_of accepts.
  for (std::size_t i = 0; i < report.length && i < MAX_REPORT_BYTES; ++i) {
    line += HEX_DIGITS[report.bytes[i] >> 4];
    line += HEX_DIGITS[report.bytes[i] & 15];
  }
  return line + "\n";
}

std::string end_line(std::uint64_t reports) { return "end " + std::to_string(reports) + reports_word(reports) + "\n"; }

std::string ReadError::text() const { return "line " + std::to_string(line) + ": " + what; }

Result<std::vector<Report>, ReadError> read_recording(std::istream& in) {
  std::vector<Report> reports;
  std::string line;
  bool cut = false;
  bool too_long = false;
  std::size_t number = 0;
  // Holds `number` by reference, so a fault names the line reached when it is called.
  auto fault = [&](std::string what) { return failure(ReadError{number, std::move(what)}); };
  const std::string expected_first = std::string(MAGIC) + " " + std::to_string(FORMAT_VERSION);

  while (next_line(in, line, cut, too_long)) {
    ++number;
    if (too_long) return fault("longer than " + std::to_string(MAX_LINE_LENGTH) + " characters: not a recording's line");
    if (number == 1) {
      const std::string prefix = std::string(MAGIC) + " ";
      if (!line.starts_with(prefix)) {
        return fault("not a lumenport recording: its first line is not '" + expected_first + "'");
      }
      const std::string_view version = std::string_view(line).substr(prefix.size());
      // Compared as text, so a leading zero or a trailing blank is refused as well.
      if (version != std::to_string(FORMAT_VERSION)) {
        const bool number_like = decimal(version, 1u << 30).has_value();
        return fault("version '" + std::string(version.substr(0, 24)) + "'" +
                     (number_like ? ", made by another lumenport-panel" : "") + ": this one reads version " +
                     std::to_string(FORMAT_VERSION) + " only");
      }
      // A first line without a line feed passes too; the next read then finds nothing, and the
      // error is the one for a missing end line.
      continue;
    }
    const std::string cut_short = "the last line has no line end: the recording was cut short (it has no end line)";
    // A whole end line is the end even where an editor took the last line feed away.
    if (cut && !line.starts_with("end ")) return fault(cut_short);
    if (line.starts_with("#")) continue;
    if (line.starts_with("end")) {
      const std::string_view rest = std::string_view(line).substr(3);
      // For "end 12 reports", rest is " 12 reports" with its second blank at 3, so two characters
      // from 1 give "12". Without a second blank the length is huge and takes all that is left.
      const std::optional<std::uint64_t> count =
          rest.starts_with(' ') ? decimal(rest.substr(1, rest.find(' ', 1) - 1), MAX_TIME_US) : std::nullopt;
      // Rebuilding the line from its count refuses "end 1 reports", "end 03 reports" and anything
      // added behind.
      if (!count || line != end_line(*count).substr(0, end_line(*count).size() - 1)) {
        if (cut) return fault(cut_short);
        return fault("a bad end line: it is 'end N reports', N the number of reports before it");
      }
      if (*count != reports.size()) {
        return fault("the end line counts " + std::to_string(*count) + reports_word(*count) + ", but " +
                     std::to_string(reports.size()) + reports_word(reports.size()) +
                     " came before it: lines are missing or were added");
      }
      const std::size_t end_number = number;
      // Even an empty line or a comment counts as a line here and is refused.
      if (next_line(in, line, cut, too_long)) {
        number = end_number + 1;
        return fault("a line after the end line: the end line comes last");
      }
      return reports;
    }
    Result<Report, std::string> report = report_of(line);
    if (!report) return fault(report.error());
    // Equal times are allowed. recording_changes subtracts these times unsigned and depends on
    // their never going back.
    if (!reports.empty() && report.value().at_us < reports.back().at_us) {
      return fault("the time goes back: " + std::to_string(report.value().at_us) + " us comes after " +
                   std::to_string(reports.back().at_us) + " us");
    }
    reports.push_back(report.value());
  }
  if (number == 0) return failure(ReadError{1, "the file is empty: not a lumenport recording"});
  // Names the line after the last one read, where the end line was due.
  return failure(ReadError{number + 1, "the recording ends without its end line: it was cut short"});
}

}  // namespace lumenport::recording

// The text form of a recording of the controller's reports: what
// `lumenport-panel --record` writes and `virtual-controller --replay` reads.
// One copy of the format for both; docs/recording-format.md describes it for
// the people who read or attach a recording.
//
//   lumenport-recording 1
//   # any number of comment lines
//   0 000000000400000000c0a5
//   1002 0000000004000000000000
//   end 2 reports
//
// Each report line is the report's time in microseconds from the start of the
// recording, one blank, and its bytes as two hex digits each ("-" for a report
// of no bytes). The end line counts the reports, so a file cut short (a full
// disk, a killed panel, a mangled attachment) is told from a whole one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "shared_input.hpp"

namespace lumenport::recording {

inline constexpr char MAGIC[] = "lumenport-recording";
inline constexpr int FORMAT_VERSION = 1;
// The library reads a report into the shared block, so no report it reads is
// longer than the block; a shorter one only overwrites the block's first bytes.
inline constexpr std::size_t MAX_REPORT_BYTES = shared_block::SHARED_INPUT_SIZE;
// No line the writer makes comes near this; a longer one is no recording's.
inline constexpr std::size_t MAX_LINE_LENGTH = 512;

struct Report {
  std::uint64_t at_us = 0;  // from the start of the recording
  std::uint8_t length = 0;
  std::array<std::uint8_t, MAX_REPORT_BYTES> bytes{};

  bool operator==(const Report&) const = default;
};

// The first line, then each of `comments` as a comment line ("# " before it).
// A comment's line feeds become blanks, so that it stays one line.
std::string header_text(const std::vector<std::string>& comments);
// One report's line, with its line feed.
std::string report_line(const Report& report);
// The last line of a recording of `reports` reports, with its line feed.
std::string end_line(std::uint64_t reports);

// What is wrong with a recording: the line it is on (from 1) and what it is.
struct ReadError {
  std::size_t line = 0;
  std::string what;

  // "line N: what"
  std::string text() const;
};

// Every report of a whole recording, in order; the first fault met otherwise.
// Lines may end in CR LF. Nothing is read past a fault.
Result<std::vector<Report>, ReadError> read_recording(std::istream& in);

}  // namespace lumenport::recording

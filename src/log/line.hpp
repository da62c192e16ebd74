// The text of a record: its line, and the quoted form in which a record prints a
// failure's text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumenport::log {

// "LEVEL target -> message\n".
std::string format_line(std::uint32_t level, std::string_view target, std::string_view message);

// `text` between double quotes, escaped as a string literal: \\ \" \0 \t \n \r,
// other non-printable characters as \u{hex}. Text is read as UTF-8 (an OS path
// with a user's name in it comes out as it is); each ill-formed sequence becomes
// U+FFFD.
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

}  // namespace lumenport::log

// ASCII letter case, as Windows' profile calls and the log's level words compare
// names: only A-Z and a-z pair up, every other byte stands for itself. And a
// text as a message may show it, in printable ASCII alone.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace lumenport {

// `c` with an ASCII capital made small; any other byte as it is.
constexpr char lower_ascii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `a` and `b` are the same text but for ASCII letter case.
constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

// A command-line argument as an error message shows it: in quotes, each byte
// outside printable ASCII as \xNN, so that no control character reaches the
// terminal.
inline std::string quoted_for_message(std::string_view text) {
  std::string shown = "'";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      shown += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      shown += escaped;
    }
  }
  return shown + "'";
}

}  // namespace lumenport

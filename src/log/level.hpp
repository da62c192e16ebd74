// Levels and targets of log records, as every part of the logger names them.
#pragma once

#include <cstdint>
#include <string_view>

namespace lumenport::log {

// A record's level is Error to Trace; a directive's may also be Off, which passes
// nothing.
enum Level : std::uint32_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr char TARGET[] = "lumenport";
inline constexpr char PANEL_TARGET[] = "lumenport-panel";
// libusb's own messages.
inline constexpr char LIBUSB_TARGET[] = "libusb";

// The word of a level as a line writes it and a directive names it (in any letter
// case); "OFF" for what is no level.
constexpr std::string_view level_word(std::uint32_t level) {
  constexpr std::string_view WORDS[] = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  return level <= Trace ? WORDS[level] : WORDS[Off];
}

}  // namespace lumenport::log

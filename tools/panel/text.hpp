// Text for a terminal and for JSON: UTF-8 made valid, rows fitted to the
// terminal's columns, and the screen of a live view drawn from them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace lumenport::panel {

// About 60 frames a second.
inline constexpr auto FRAME_PERIOD = std::chrono::microseconds(16667);
// The alternate screen keeps the user's screen as it was; the cursor is hidden.
inline constexpr char ENTER_SCREEN[] = "\x1b[?1049h\x1b[?25l\x1b[0m\x1b[2J";
// The attributes reset, the cursor shown, the user's screen back.
inline constexpr char LEAVE_SCREEN[] = "\x1b[0m\x1b[?25h\x1b[?1049l";

struct TerminalSize {
  int columns = 80;
  int rows = 24;
  bool operator==(const TerminalSize&) const = default;
};

// `text` with every byte sequence that is not UTF-8 (a stray byte, an overlong
// or cut-short sequence, a surrogate) replaced by U+FFFD: file names and folders
// come from the system as bytes, and JSON out of the panel is always UTF-8.
std::string valid_utf8(std::string_view text);

// `text` as one row of at most `columns` terminal columns: what does not fit is
// cut off, so that the row never wraps into the next one. Control characters
// (a file name may hold an escape sequence) show as '?', bytes that are not
// UTF-8 as U+FFFD; East Asian wide characters take two columns.
std::string fit_row(std::string_view text, int columns);

// The VT text that draws `rows` from the top of the screen, each cut to the
// width and cleared to its end, with the rest of the screen below them cleared;
// rows below the screen's last are left out, so nothing ever scrolls. With
// `clear_all` (the first frame, or one after the terminal's size changed) the
// whole screen is cleared first, so no text of an earlier layout stays.
std::string screen(const std::vector<std::string>& rows, TerminalSize size, bool clear_all);

}  // namespace lumenport::panel

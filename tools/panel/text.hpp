// Text for a terminal and for JSON: UTF-8 made valid, hex digits, rows fitted
// to the terminal's columns, and the screen of a live view drawn from them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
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

enum class HexLetters { Lower, Upper };

// The low `digits` hex digits of `value`, leading zeros kept: "0102" for 0x102
// and 4, "1CCF" in HexLetters::Upper as a USB id is written.
std::string hex_digits(std::uint32_t value, int digits, HexLetters letters = HexLetters::Lower);

// `text` as one row of at most `columns` terminal columns: what does not fit is
// cut off, so that the row never wraps into the next one. Control characters
// (a file name may hold an escape sequence) show as '?', bytes that are not
// UTF-8 as U+FFFD; East Asian wide characters take two columns.
std::string fit_row(std::string_view text, int columns);

// What a frame of a live view changes on the screen, top row 0.
struct ScreenUpdate {
  bool clear_all = false;  // the whole screen cleared first
  struct Row {
    int index;
    std::string text;  // cut to the screen's width
  };
  std::vector<Row> rows;  // each row's line cleared, then its text written
  std::optional<int> clear_from;  // every line from this one down cleared last
};

// The frames of a live view as the changes that draw each from the one
// before: each row that differs from the one drawn in its place (or that was
// not drawn) is rewritten; the lines below the last row are cleared when the
// frame has fewer rows than the one before. Rows below the screen's last are
// left out, so nothing ever scrolls. The first frame, and the first one after
// the terminal's size changed, clears the whole screen and draws every row, so
// no text of an earlier layout stays. A frame like the one before changes
// nothing.
class Screen {
 public:
  ScreenUpdate draw(const std::vector<std::string>& rows, TerminalSize size);

 private:
  std::optional<TerminalSize> size_;
  std::vector<std::string> drawn_;  // each row as drawn, cut to the width
};

// The VT text that makes `update`: each row placed by itself, its line cleared
// before its text, so that a row that fills its line never needs the cursor
// beyond it; no line feed that could scroll the screen.
std::string vt_text(const ScreenUpdate& update);

// Hands `on_line` each whole line at the front of `pending` (without its LF, or
// its CR LF) and keeps what follows the last line feed, for the next bytes.
void take_lines(std::string& pending, const std::function<void(const std::string&)>& on_line);

}  // namespace lumenport::panel

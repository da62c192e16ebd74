/*
 * Turns raw bytes into text fit for a terminal or JSON, and the rows of a frame into the few
 * changes a screen needs. Both valid_utf8 and fit_row walk their input through next_code_point,
 * which moves on by at least one byte a call, so their loops end on any input. Screen::draw cuts
 * each row with fit_row and compares it with the row it remembers; vt_text then writes the update
 * as escape sequences. What Screen remembers matches the terminal only while each update is
 * written out, in order.
 */
#include "text.hpp"

#include <algorithm>

#include "utf8.hpp"

namespace lumenport::panel {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// The code point that starts at `at`, which moves past it; REPLACEMENT for a byte
// that starts no well-formed UTF-8 sequence, which moves past that byte alone.
char32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  char32_t c = 0;
  char32_t smallest = 0;  // below this, the sequence is overlong
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1Fu, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0Fu, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07u, smallest = 0x10000;
  } else {
    // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only start overlong ones, and
    // 0xF5 and up would pass U+10FFFF.
    ++at;
    return REPLACEMENT;
  }
  // Only the lead byte is used up, so E2 82 at the end of the text gives two replacements, one for
  // each byte.
  if (at + length > text.size()) {
    ++at;
    return REPLACEMENT;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0u) != 0x80) {
      ++at;
      return REPLACEMENT;
    }
    // Six more bits from each byte: E2 82 AC goes 0x2, 0x82, 0x20AC.
    c = (c << 6) | (byte(at + i) & 0x3Fu);
  }
  // These show only in the decoded value: E0 80 80 gives 0, below 0x800; ED A0 80 gives the
  // surrogate 0xD800; F4 90 80 80 gives 0x110000.
  if (c < smallest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++at;
    return REPLACEMENT;
  }
  at += length;
  return c;
}

// Columns a printable code point takes in a terminal: 0 for combining marks, 2
// for the wide and full-width ranges of East Asian scripts and emoji, else 1.
int columns_of(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range COMBINING[] = {
      {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
      {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
  };
  static constexpr Range WIDE[] = {
      {0x1100, 0x115F},   {0x2329, 0x232A},   {0x2E80, 0x303E},   {0x3041, 0x33FF}, {0x3400, 0x4DBF},
      {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF}, {0xFE30, 0xFE4F},
      {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD},
      {0x30000, 0x3FFFD},
  };
  auto in = [c](const auto& ranges) {
    return std::any_of(std::begin(ranges), std::end(ranges), [c](Range r) { return c >= r.first && c <= r.last; });
  };
  if (in(COMBINING)) return 0;
  return in(WIDE) ? 2 : 1;
}

}  // namespace

std::string hex_digits(std::uint32_t value, int digits, HexLetters letters) {
  const char* symbols = letters == HexLetters::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text(static_cast<std::size_t>(std::max(digits, 0)), '0');
  // Filled from the right, four bits a step, so higher digits that do not fit are dropped: 0x1CCF
  // in 2 digits is "cf".
  for (std::size_t at = text.size(); at-- > 0; value >>= 4) text[at] = symbols[value & 0xFu];
  return text;
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t from = at;
    char32_t c = next_code_point(text, at);
    // A U+FFFD that the text itself holds is three bytes long and is copied as it stands; a length
    // of 1 marks a bad byte.
    if (c == REPLACEMENT && at - from == 1) {
      append_utf8(out, REPLACEMENT);
    } else {
      out.append(text.substr(from, at - from));
    }
  }
  return out;
}

std::string fit_row(std::string_view text, int columns) {
  std::string out;
  int used = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t from = at;
    char32_t c = next_code_point(text, at);
    bool control = c < 0x20 || (c >= 0x7F && c < 0xA0);
    int width = control ? 1 : columns_of(c);
    // A wide character is never halved: with 3 columns, a second one would need 2 + 2, so the row
    // ends at 2. A combining mark still fits a full row, as its width is 0.
    if (used + width > columns) break;
    used += width;
    if (control) {
      out += '?';
    } else if (c == REPLACEMENT) {
      append_utf8(out, REPLACEMENT);
    } else {
      out.append(text.substr(from, at - from));
    }
  }
  return out;
}

ScreenUpdate Screen::draw(const std::vector<std::string>& rows, TerminalSize size) {
  ScreenUpdate update;
  // size_ starts empty and so differs from any size, which makes the first frame take this path
  // too.
  if (size_ != size) {
    update.clear_all = true;
    drawn_.clear();
    size_ = size;
  }
  const std::size_t shown = std::min<std::size_t>(rows.size(), static_cast<std::size_t>(std::max(size.rows, 0)));
  for (std::size_t i = 0; i < shown; ++i) {
    std::string row = fit_row(rows[i], size.columns);
    // Both sides are already cut, so a change beyond the right edge writes nothing.
    if (i < drawn_.size() && drawn_[i] == row) continue;
    update.rows.push_back({static_cast<int>(i), row});
    if (i < drawn_.size()) {
      drawn_[i] = std::move(row);
    } else {
      drawn_.push_back(std::move(row));
    }
  }
  // Rows of the frame before that this one no longer has.
  if (drawn_.size() > shown) {
    update.clear_from = static_cast<int>(shown);
    drawn_.resize(shown);
  }
  return update;
}

std::string vt_text(const ScreenUpdate& update) {
  std::string text = update.clear_all ? "\x1b[H\x1b[2J" : "";
  for (const ScreenUpdate::Row& row : update.rows) {
    text += "\x1b[" + std::to_string(row.index + 1) + ";1H\x1b[K" + row.text;
  }
  // Tests whether a line is set, not its value: 0 clears from the top line, which the terminal
  // counts as 1.
  if (update.clear_from) text += "\x1b[" + std::to_string(*update.clear_from + 1) + ";1H\x1b[J";
  return text;
}

void take_lines(std::string& pending, const std::function<void(const std::string&)>& on_line) {
  std::size_t start = 0;
  for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
    std::size_t length = end - start;
    if (length > 0 && pending[end - 1] == '\r') --length;
    on_line(pending.substr(start, length));
  }
  // Erased once, after the loop, because start and end are positions in `pending`: on_line must
  // not change it. A CR whose LF has not come yet stays here with its line.
  pending.erase(0, start);
}

}  // namespace lumenport::panel

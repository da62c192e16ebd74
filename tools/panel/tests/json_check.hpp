// A strict check of JSON text as the panel must write it: one value, the syntax
// of RFC 8259, and UTF-8 throughout (no stray, overlong or surrogate sequences,
// no raw control characters in strings).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumenport::paneltest {

// Walks the text once with a single cursor, `at_`, and builds nothing: one method per kind of
// value, calling each other by recursion. A parsing method starts with the cursor on its first
// byte; on success it leaves the cursor just past what it took, and on a mismatch it returns
// false, which its callers pass straight up. error() drives the walk and hands out the message
// that fail() stored. Neither the cursor nor the message is reset, so a checker serves one error()
// call, and it only views the text, which must outlive it.
class JsonChecker {
 public:
  explicit JsonChecker(std::string_view text) : text_(text) {}

  // What is wrong with the text and where, or null when it is one valid value
  // (blanks around it allowed).
  std::optional<std::string> error() {
    blanks();
    if (!value(0)) return error_;
    blanks();
    // number() and literal() stop after what they can use, so `01` ends behind the 0 and `truex`
    // behind the e. The leftover is caught here.
    if (at_ != text_.size()) {
      fail("text after the value");
      return error_;
    }
    return std::nullopt;
  }

 private:
  bool fail(const char* what) {
    // Keeps the first message only, and returns false so that a caller can report and give up in
    // one statement.
    if (!error_) error_ = std::string(what) + " at byte " + std::to_string(at_);
    return false;
  }
  bool more() const { return at_ < text_.size(); }
  // The end of the text reads as '\0', which no caller looks for, so a test for an expected
  // character needs no bounds check.
  char peek() const { return more() ? text_[at_] : '\0'; }
  // Unsigned, because bytes from 0x80 up would be negative where char is signed and fail the range
  // tests. Callers check the bounds.
  unsigned char byte(std::size_t i) const { return static_cast<unsigned char>(text_[i]); }

  void blanks() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }

  bool literal(std::string_view word) {
    // substr cuts itself short at the end of the text, so `tru` compares unequal instead of
    // reading past it.
    if (text_.substr(at_, word.size()) != word) return fail("bad literal");
    at_ += word.size();
    return true;
  }

  bool value(int depth) {
    // Bounds the recursion: the outermost value has depth 0, so 64 containers may surround a value
    // and a 65th is refused.
    if (depth > 64) return fail("nested too deep");
    switch (peek()) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool object(int depth) {
    ++at_;
    blanks();
    // An empty object is accepted only here. After a comma the loop insists on a name, so
    // `{"a":1,}` fails.
    if (peek() == '}') return ++at_, true;
    for (;;) {
      blanks();
      if (peek() != '"') return fail("expected a member name");
      if (!string()) return false;
      blanks();
      if (peek() != ':') return fail("expected ':'");
      ++at_;
      blanks();
      if (!value(depth + 1)) return false;
      blanks();
      if (peek() == '}') return ++at_, true;
      if (peek() != ',') return fail("expected ',' or '}'");
      ++at_;
    }
  }

  bool array(int depth) {
    ++at_;
    blanks();
    if (peek() == ']') return ++at_, true;
    for (;;) {
      blanks();
      if (!value(depth + 1)) return false;
      blanks();
      if (peek() == ']') return ++at_, true;
      if (peek() != ',') return fail("expected ',' or ']'");
      ++at_;
    }
  }

  bool digits() {
    std::size_t from = at_;
    while (more() && peek() >= '0' && peek() <= '9') ++at_;
    return at_ > from;
  }

  bool number() {
    if (peek() == '-') ++at_;
    // A leading zero stands alone, so `0.5` passes but in `[01]` the 1 is met where a comma or
    // bracket is due.
    if (peek() == '0') {
      ++at_;
    } else if (!digits()) {
      return fail("expected a value");
    }
    if (peek() == '.') {
      ++at_;
      if (!digits()) return fail("no digits after '.'");
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      if (!digits()) return fail("no digits in the exponent");
    }
    return true;
  }

  bool string() {
    ++at_;
    for (;;) {
      if (!more()) return fail("unterminated string");
      unsigned char c = byte(at_);
      if (c == '"') return ++at_, true;
      if (c < 0x20) return fail("raw control character in a string");
      if (c == '\\') {
        ++at_;
        char e = peek();
        if (e == 'u') {
          for (int i = 1; i <= 4; ++i) {
            char h = at_ + i < text_.size() ? text_[at_ + i] : '\0';
            bool hex = (h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F');
            if (!hex) return fail("bad \\u escape");
          }
          // Past the `u` and its four digits.
          at_ += 5;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          ++at_;
        } else {
          return fail("bad escape");
        }
        continue;
      }
      if (c < 0x80) {
        ++at_;
        continue;
      }
      if (!utf8_sequence()) return false;
    }
  }

  // One multi-byte UTF-8 sequence at at_.
  bool utf8_sequence() {
    unsigned char lead = byte(at_);
    // C0 and C1 could only start overlong pairs, F5 and up would exceed U+10FFFF, and 80 to BF
    // only continue a sequence.
    std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xF0 && lead <= 0xF4                                  ? 4
                                                                                          : 0;
    if (length == 0 || at_ + length > text_.size()) return fail("not UTF-8");
    char32_t c = lead & (length == 2 ? 0x1Fu : length == 3 ? 0x0Fu : 0x07u);
    for (std::size_t i = 1; i < length; ++i) {
      if ((byte(at_ + i) & 0xC0u) != 0x80) return fail("not UTF-8");
      c = (c << 6) | (byte(at_ + i) & 0x3Fu);
    }
    // Refuses a longer form than needed: E0 80 80 decodes to 0, below 0x800. ED A0 80 decodes to
    // D800, a surrogate.
    const char32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (c < smallest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return fail("not UTF-8");
    at_ += length;
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::optional<std::string> error_;
};

// Null when `text` is one valid JSON value in UTF-8; else what is wrong.
inline std::optional<std::string> json_error(std::string_view text) { return JsonChecker(text).error(); }

}  // namespace lumenport::paneltest

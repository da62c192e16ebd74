#include "logging.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "platform.hpp"

namespace lumenport::log {

namespace {

constexpr std::string_view LEVEL_WORDS[] = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::uint32_t> parse_level(std::string_view text) {
  for (std::uint32_t level = Off; level <= Trace; ++level) {
    std::string_view word = LEVEL_WORDS[level];
    if (word.size() != text.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < word.size() && same; ++i) same = lower_ascii(word[i]) == lower_ascii(text[i]);
    if (same) return level;
  }
  return std::nullopt;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

std::string invalid_warning(std::string_view what) {
  std::string warning = "warning: invalid logging spec '";
  warning += what;
  warning += "', ignoring it";
  return warning;
}

std::size_t name_length(const Directive& directive) {
  return directive.name ? directive.name->size() : 0;
}

// ---- quoted form ------------------------------------------------------------

constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes one code point at the front of `text` and removes what it used. An
// ill-formed sequence yields U+FFFD and uses only its maximal valid prefix (at
// least one byte), so the byte that broke it starts the next sequence.
char32_t take_code_point(std::string_view& text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) {
    text.remove_prefix(1);
    return lead;
  }
  std::size_t length;
  char32_t value;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;  // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;  // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    text.remove_prefix(1);
    return REPLACEMENT;
  }
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
    if (i >= text.size() || byte(i) < lo || byte(i) > hi) {
      text.remove_prefix(i);
      return REPLACEMENT;
    }
    value = (value << 6) | (byte(i) & 0x3Fu);
  }
  text.remove_prefix(length);
  return value;
}

// Which characters are written as \u{...}: the C0 and C1 controls and DEL, the
// soft hyphen, the invisible format characters of General Punctuation (zero-width
// and direction marks, line and paragraph separators, embeddings, invisible
// operators, isolates), the byte order mark and the noncharacters. This is the
// part of Rust's escape_debug that log text meets in practice; the rest of
// Unicode is written as it is.
bool is_printable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c < 0x7F) return true;
  if (c <= 0x9F || c == 0xAD) return false;
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F))
    return false;
  if (c == 0xFEFF) return false;
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;
  if ((c & 0xFFFE) == 0xFFFE) return false;
  return true;
}

void append_hex_escape(std::string& out, char32_t c) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  char digits[8];
  int count = 0;
  do {
    digits[count++] = DIGITS[c & 0xF];
    c >>= 4;
  } while (c != 0);
  out += "\\u{";
  while (count > 0) out += digits[--count];
  out += '}';
}

}  // namespace

// ---- filter -----------------------------------------------------------------

void Filter::set(Directive directive) {
  for (Directive& existing : directives) {
    if (existing.name == directive.name) {
      existing.level = directive.level;
      return;
    }
  }
  directives.push_back(std::move(directive));
}

namespace {

// Filter::set for the many directives of one variable: finds the directive of a
// name by hash instead of by a walk through the list, so that applying a variable
// takes time linear in its length, however many names it holds.
class DirectiveIndex {
 public:
  explicit DirectiveIndex(std::vector<Directive>& directives) : directives_(directives) {
    by_name_.reserve(directives.size());
    for (std::size_t i = 0; i < directives.size(); ++i) {
      if (directives[i].name) {
        by_name_.try_emplace(*directives[i].name, i);
      } else if (!nameless_) {
        nameless_ = i;
      }
    }
  }

  void set(Directive directive) {
    if (!directive.name) {
      if (nameless_) {
        directives_[*nameless_].level = directive.level;
      } else {
        nameless_ = directives_.size();
        directives_.push_back(std::move(directive));
      }
      return;
    }
    auto [at, added] = by_name_.try_emplace(*directive.name, directives_.size());
    if (!added) {
      directives_[at->second].level = directive.level;
      return;
    }
    directives_.push_back(std::move(directive));
  }

 private:
  std::vector<Directive>& directives_;
  std::unordered_map<std::string, std::size_t> by_name_;
  std::optional<std::size_t> nameless_;
};

}  // namespace

void Filter::apply(std::string_view text, std::vector<std::string>& warnings) {
  std::vector<std::string_view> pieces = split(text, '/');
  if (pieces.size() > 2) {
    warnings.push_back(invalid_warning(text) + " (too many '/'s)");
    return;
  }
  if (pieces.size() == 2) {
    message_filter = std::string(pieces[1]);
  } else {
    message_filter.reset();
  }

  DirectiveIndex index(directives);
  for (std::string_view raw_part : split(pieces[0], ',')) {
    std::string_view part = trim(raw_part);
    if (part.empty()) continue;
    std::vector<std::string_view> sides = split(part, '=');
    if (sides.size() == 1) {
      if (std::optional<std::uint32_t> level = parse_level(part)) {
        index.set({std::nullopt, *level});
      } else {
        index.set({std::string(part), Trace});
      }
    } else if (sides.size() == 2) {
      std::string_view level_text = trim(sides[1]);
      if (level_text.empty()) {
        index.set({std::string(sides[0]), Trace});
      } else if (std::optional<std::uint32_t> level = parse_level(level_text)) {
        index.set({std::string(sides[0]), *level});
      } else {
        warnings.push_back(invalid_warning(sides[1]));
      }
    } else {
      warnings.push_back(invalid_warning(part));
    }
  }
}

void Filter::sort() {
  std::stable_sort(directives.begin(), directives.end(),
                   [](const Directive& a, const Directive& b) { return name_length(a) < name_length(b); });
}

std::uint32_t Filter::max_level() const {
  std::uint32_t highest = Off;
  for (const Directive& directive : directives) highest = std::max(highest, directive.level);
  return highest;
}

bool Filter::passes(std::uint32_t level, std::string_view target, std::string_view message) const {
  // Off is no level a record can have.
  if (level == Off) return false;
  bool decided = false;
  for (auto it = directives.rbegin(); it != directives.rend(); ++it) {
    if (!it->name || target.starts_with(*it->name)) {
      if (level > it->level) return false;
      decided = true;
      break;
    }
  }
  if (!decided) return false;
  return !message_filter || message.find(*message_filter) != std::string_view::npos;
}

Style parse_style(std::string_view text) {
  if (text == "always") return Style::Always;
  if (text == "never") return Style::Never;
  return Style::Auto;
}

Filter build_filter(const char* filter_text, std::vector<std::string>& warnings) {
  Filter filter;
  // The variable is applied before and after the defaults so that what it names
  // wins over them; its warnings are reported from the first pass only.
  if (filter_text != nullptr) filter.apply(filter_text, warnings);
  filter.set({std::nullopt, Error});
  filter.set({std::string(PANEL_TARGET), Info});
  if (filter_text != nullptr) {
    std::vector<std::string> repeated;
    filter.apply(filter_text, repeated);
  }
  filter.sort();
  return filter;
}

// ---- line format --------------------------------------------------------------

std::string format_line(std::uint32_t level, std::string_view target, std::string_view message) {
  std::string_view word = level <= Trace ? LEVEL_WORDS[level] : LEVEL_WORDS[Off];
  std::string line;
  line.reserve(word.size() + 1 + target.size() + 4 + message.size() + 1);
  line += word;
  line += ' ';
  line += target;
  line += " -> ";
  line += message;
  line += '\n';
  return line;
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    char32_t c = take_code_point(text);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (is_printable(c)) {
          append_utf8(out, c);
        } else {
          append_hex_escape(out, c);
        }
    }
  }
  out += '"';
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

// ---- logger -------------------------------------------------------------------

void Logger::log(std::uint32_t level, std::string_view target, std::string_view message) {
  if (!filter_.passes(level, target, message)) return;
  // A line that cannot be built or written (no memory, a failing lock) is lost;
  // nothing of it reaches the caller.
  try {
    output_.submit(format_line(level, target, message), level);
  } catch (...) {
  }
}

namespace {

void install_logger_now() {
  const std::optional<std::string> filter_value = platform::environment_variable(FILTER_VARIABLE);
  const char* filter_text = filter_value ? filter_value->c_str() : nullptr;
  std::vector<std::string> warnings;
  Filter filter = build_filter(filter_text, warnings);
  // The style is accepted, whatever its value, but lines never carry colour.
  if (const auto style = platform::environment_variable(STYLE_VARIABLE)) (void)parse_style(*style);

  const std::uint32_t max_level = filter.max_level();
  auto* logger = new Logger(std::move(filter));
  // Loading never waits on an output: a standard error that is a full pipe gets
  // the warnings from the writer thread once it has room.
  for (std::string& warning : warnings) {
    warning += '\n';
    logger->output().submit_warning(std::move(warning));
  }
  IoContext& context = io_context();
  context.log_max_level.store(max_level, std::memory_order_relaxed);
  context.logger.store(logger, std::memory_order_release);
}

}  // namespace

void install_logger() {
  // Once per load: a host that reports the attach again changes nothing.
  if (io_context().logger.load(std::memory_order_acquire) != nullptr) return;
  // Runs inside DllMain: out of memory leaves the process without a logger
  // rather than failing the load.
  try {
    install_logger_now();
  } catch (...) {
  }
}

void on_process_detach(bool process_ending) {
  Logger* logger = io_context().logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  if (process_ending) {
    logger->output().write_out_here();
  } else {
    (void)logger->flush();
  }
}

void flush() {
  if (Logger* logger = io_context().logger.load(std::memory_order_acquire)) (void)logger->flush();
}

void record(std::uint32_t level, std::string_view message) {
  if (Logger* logger = io_context().logger.load(std::memory_order_acquire)) {
    logger->log(level, TARGET, message);
  }
}

void record(std::uint32_t level, std::string_view target, std::string_view message) {
  if (Logger* logger = io_context().logger.load(std::memory_order_acquire)) {
    logger->log(level, target, message);
  }
}

}  // namespace lumenport::log

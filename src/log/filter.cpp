#include "log/filter.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "ascii.hpp"

namespace lumenport::log {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::uint32_t> parse_level(std::string_view text) {
  for (std::uint32_t level = Off; level <= Trace; ++level) {
    const std::string_view word = level_word(level);
    if (equal_ignoring_ascii_case(word, text)) return level;
  }
  return std::nullopt;
}

// Keeps empty pieces and returns at least one: "a,,b" gives "a", "" and "b", and an empty text
// gives one empty piece, so the caller can read pieces[0] unchecked.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const void* at = text.empty() ? nullptr : std::memchr(text.data(), separator, text.size());
    if (at == nullptr) {
      pieces.push_back(text);
      return pieces;
    }
    const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
    pieces.push_back(text.substr(0, length));
    text.remove_prefix(length + 1);
  }
}

bool contains(std::string_view text, std::string_view part) {
  return part.empty() || std::search(text.begin(), text.end(), part.begin(), part.end()) != text.end();
}

std::string invalid_warning(std::string_view what) {
  std::string warning = "warning: invalid logging spec '";
  warning += what;
  warning += "', ignoring it";
  return warning;
}

// A nameless directive counts as length 0, so it sorts ahead of longer names and passes, going
// backwards, reaches it after them.
std::size_t name_length(const Directive& directive) {
  return directive.name ? directive.name->size() : 0;
}

// Where each name stands in a directive list, so that setting the many directives
// of one variable takes time linear in its length. The one place a directive is
// added or replaced.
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
    std::optional<std::size_t> at = nameless_;
    if (directive.name) {
      // The current size is the position push_back will give a new directive; for a known name
      // try_emplace changes nothing and returns the position already stored.
      auto [found, added] = by_name_.try_emplace(*directive.name, directives_.size());
      at = added ? std::nullopt : std::optional<std::size_t>(found->second);
    } else if (!at) {
      nameless_ = directives_.size();
    }
    if (at) {
      directives_[*at].level = directive.level;
    } else {
      directives_.push_back(std::move(directive));
    }
  }

 private:
  std::vector<Directive>& directives_;
  // Positions in the list, not pointers, so they survive its growth; sorting makes them stale.
  std::unordered_map<std::string, std::size_t> by_name_;
  std::optional<std::size_t> nameless_;
};

// The filter variable's text, its directives set through `index` (an index of
// filter.directives).
void apply_text(Filter& filter, DirectiveIndex& index, std::string_view text, std::vector<std::string>& warnings) {
  std::vector<std::string_view> pieces = split(text, '/');
  if (pieces.size() > 2) {
    // Returns before the filter is touched, so its directives and message filter stay as they
    // were.
    warnings.push_back(invalid_warning(text) + " (too many '/'s)");
    return;
  }
  if (pieces.size() == 2) {
    filter.message_filter = std::string(pieces[1]);
  } else {
    // A text without '/' also clears a message filter left by an earlier text.
    filter.message_filter.reset();
  }

  for (std::string_view raw_part : split(pieces[0], ',')) {
    std::string_view part = trim(raw_part);
    if (part.empty()) continue;
    std::vector<std::string_view> sides = split(part, '=');
    if (sides.size() == 1) {
      // A lone word is a level if it reads as one; otherwise it is a target name, let through up
      // to Trace.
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

}  // namespace

void Filter::set(Directive directive) { DirectiveIndex(directives).set(std::move(directive)); }

void Filter::apply(std::string_view text, std::vector<std::string>& warnings) {
  DirectiveIndex index(directives);
  apply_text(*this, index, text, warnings);
}

void Filter::sort() {
  std::stable_sort(directives.begin(), directives.end(),
                   [](const Directive& a, const Directive& b) { return name_length(a) < name_length(b); });
}

// An upper bound only: a record above this level cannot pass, but one at or below it may still be
// refused by its target's directive or the message filter.
std::uint32_t Filter::max_level() const {
  std::uint32_t highest = Off;
  for (const Directive& directive : directives) highest = std::max(highest, directive.level);
  return highest;
}

bool Filter::passes(std::uint32_t level, std::string_view target, std::string_view message) const {
  // Off is no level a record can have.
  if (level == Off) return false;
  // From the longest name down: the first directive that covers the target decides.
  for (auto it = directives.rbegin(); it != directives.rend(); ++it) {
    // The prefix is plain text, so "net" also covers "network". The first match is final, even
    // where a shorter name would let the record through.
    if (!it->name || target.starts_with(*it->name)) {
      return level <= it->level && (!message_filter || contains(message, *message_filter));
    }
  }
  return false;
}

// Unlike level words, these are matched with their case: "Always" gives Auto.
Style parse_style(std::string_view text) {
  if (text == "always") return Style::Always;
  if (text == "never") return Style::Never;
  return Style::Auto;
}

Filter build_filter(const char* filter_text, std::vector<std::string>& warnings) {
  Filter filter;
  // One index for all three steps: the directives are only replaced or appended
  // until the sort.
  DirectiveIndex index(filter.directives);
  // The variable is applied before and after the defaults so that what it names
  // wins over them; its warnings are reported from the first pass only.
  if (filter_text != nullptr) apply_text(filter, index, filter_text, warnings);
  // If the text sets the nameless level to Trace, the first pass stores Trace, this line replaces
  // it with Error and the second pass restores Trace.
  index.set({std::nullopt, Error});
  index.set({std::string(PANEL_TARGET), Info});
  if (filter_text != nullptr) {
    std::vector<std::string> repeated;
    apply_text(filter, index, filter_text, repeated);
  }
  filter.sort();
  return filter;
}

}  // namespace lumenport::log

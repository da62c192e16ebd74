// Which records the logger keeps: directives by target prefix and level, an
// optional message filter, and the text of the filter variable that sets them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/level.hpp"

namespace lumenport::log {

// A directive passes records of targets that begin with `name` (every target
// when there is no name) up to `level`.
struct Directive {
  std::optional<std::string> name;
  std::uint32_t level;
  bool operator==(const Directive&) const = default;
};

struct Filter {
  // Ordered by name length once installed, shortest (nameless) first.
  std::vector<Directive> directives;
  std::optional<std::string> message_filter;

  // Replaces the directive with the same name in place, or appends it.
  void set(Directive directive);
  // Applies the text of the filter variable, in time linear in its length; each
  // warning (without its line feed) is appended to `warnings` for the caller to
  // write to standard error.
  void apply(std::string_view text, std::vector<std::string>& warnings);
  // Orders the directives by name length, keeping the order of equal lengths.
  void sort();
  std::uint32_t max_level() const;
  bool passes(std::uint32_t level, std::string_view target, std::string_view message) const;
};

enum class Style : std::uint8_t { Auto, Always, Never };
Style parse_style(std::string_view text);

// The filter as installed for this value of the filter variable (null: unset),
// with the defaults: nameless at error, "lumenport-panel" at info.
Filter build_filter(const char* filter_text, std::vector<std::string>& warnings);

}  // namespace lumenport::log

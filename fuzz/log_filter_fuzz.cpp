// The filter variable's directive text, as the environment hands it over (up to
// the first zero byte). Whatever it says, the installed filter has one nameless
// directive, distinct names ordered by length, levels 0 to 5 only, and a
// decision that never passes Off or a level above max_level() and, for a given
// target and message, passes every level below one that passes.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "log/filter.hpp"

namespace lplog = lumenport::log;

namespace {

void check_decisions(const lplog::Filter& filter, std::string_view target, std::string_view message) {
  FUZZ_CHECK(!filter.passes(lplog::Off, target, message));
  for (std::uint32_t level : {filter.max_level() + 1, 6u, 0xFFFFFFFFu}) {
    FUZZ_CHECK(!filter.passes(level, target, message));
  }
  for (std::uint32_t level = lplog::Warn; level <= lplog::Trace; ++level) {
    if (filter.passes(level, target, message)) FUZZ_CHECK(filter.passes(level - 1, target, message));
  }
  if (filter.message_filter && !filter.message_filter->empty() &&
      message.find(*filter.message_filter) == std::string_view::npos) {
    FUZZ_CHECK(!filter.passes(lplog::Error, target, message));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> warnings;
  lplog::Filter filter = lplog::build_filter(text.c_str(), warnings);

  FUZZ_CHECK(filter.max_level() <= lplog::Trace);
  std::set<std::string> names;
  std::size_t nameless = 0, previous_length = 0;
  for (const lplog::Directive& directive : filter.directives) {
    FUZZ_CHECK(directive.level <= lplog::Trace);
    std::size_t length = directive.name ? directive.name->size() : 0;
    FUZZ_CHECK(length >= previous_length);
    previous_length = length;
    if (directive.name) {
      FUZZ_CHECK(names.insert(*directive.name).second);
    } else {
      ++nameless;
    }
  }
  FUZZ_CHECK(nameless == 1);

  // The same text gives the same filter and the same warnings.
  std::vector<std::string> again_warnings;
  lplog::Filter again = lplog::build_filter(text.c_str(), again_warnings);
  FUZZ_CHECK(again.directives == filter.directives);
  FUZZ_CHECK(again.message_filter == filter.message_filter);
  FUZZ_CHECK(again_warnings == warnings);

  std::string message = filter.message_filter.value_or("");
  std::vector<std::string> targets = {lplog::TARGET, lplog::PANEL_TARGET, "", "other"};
  for (const lplog::Directive& directive : filter.directives) {
    if (directive.name) targets.push_back(*directive.name);
  }
  for (const std::string& target : targets) {
    check_decisions(filter, target, message);
    check_decisions(filter, target, "");
    check_decisions(filter, target, "x" + message + "x");
  }
  return 0;
}

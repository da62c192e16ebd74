// Parsing the filter variable and deciding which records pass; the style
// variable's words.
#include "log/filter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/level.hpp"
#include "log/line.hpp"

namespace lumenport::log {
namespace {

using namespace std::string_literals;


struct Probe {
  std::uint32_t level;
  std::string_view target;
  std::string_view message;
};

// The records each case is tried against; `passing` in a case has one character
// per probe, in this order: 'x' passes, '.' is dropped.
constexpr Probe PROBES[] = {
    {Error, "lumenport", "Could not initialize controller: \"Device not found.\""},  // 0
    {Warn, "lumenport", "Could not read slider report: Timeout"},                   // 1
    {Info, "lumenport", "Input thread started"},                                    // 2
    {Trace, "lumenport", "Slider report received"},                                 // 3
    {Info, "lumenport-panel", "Panel attached"},                                    // 4
    {Debug, "lumenport-panel", "Panel state sent"},                                 // 5
    {Error, "lumenport", "Could not write slider LED data: Timeout"},               // 6
    {Error, "lumenport", "Could not write RGB LED data: Timeout"},                  // 7
};

using Directives = std::vector<Directive>;
const std::optional<std::string> NAMELESS;

const Directives DEFAULTS = {{NAMELESS, Error}, {"lumenport-panel", Info}};

struct FilterCase {
  const char* text;  // null: the variable is unset
  Directives directives;
  std::optional<std::string> message_filter;
  std::uint32_t max_level;
  std::vector<std::string> warnings;
  std::string passing;
};

std::ostream& operator<<(std::ostream& out, const FilterCase& c) {
  return out << (c.text ? log::quoted(c.text) : "(unset)");
}

class BuildFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(BuildFilter, DirectivesWarningsAndRecords) {
  const FilterCase& c = GetParam();
  std::vector<std::string> warnings;
  Filter filter = build_filter(c.text, warnings);

  EXPECT_EQ(filter.directives, c.directives);
  EXPECT_EQ(filter.message_filter, c.message_filter);
  EXPECT_EQ(filter.max_level(), c.max_level);
  EXPECT_EQ(warnings, c.warnings);

  ASSERT_EQ(c.passing.size(), std::size(PROBES));
  std::string passing;
  for (const Probe& probe : PROBES) {
    passing += filter.passes(probe.level, probe.target, probe.message) ? 'x' : '.';
  }
  EXPECT_EQ(passing, c.passing);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuildFilter,
    testing::Values(
        // Unset: the library's own target is not under "lumenport-panel", so only
        // its errors pass.
        FilterCase{nullptr, DEFAULTS, std::nullopt, Info, {}, "x...x.xx"},
        FilterCase{"info", {{NAMELESS, Info}, {"lumenport-panel", Info}}, std::nullopt, Info, {}, "xxx.x.xx"},
        FilterCase{"lumenport=trace",
                   {{NAMELESS, Error}, {"lumenport", Trace}, {"lumenport-panel", Info}},
                   std::nullopt, Trace, {}, "xxxxx.xx"},
        // Off beats the nameless default; the panel default is still there.
        FilterCase{"off", {{NAMELESS, Off}, {"lumenport-panel", Info}}, std::nullopt, Info, {}, "....x..."},
        FilterCase{"error/LED", DEFAULTS, "LED"s, Info, {}, "......xx"},
        FilterCase{"lumenport=info/thread",
                   {{NAMELESS, Error}, {"lumenport", Info}, {"lumenport-panel", Info}},
                   "thread"s, Info, {}, "..x....."},
        // An empty message filter keeps everything.
        FilterCase{"error/", DEFAULTS, ""s, Info, {}, "x...x.xx"},
        FilterCase{"a/b/c",
                   DEFAULTS,
                   std::nullopt,
                   Info,
                   {"warning: invalid logging spec 'a/b/c', ignoring it (too many '/'s)"},
                   "x...x.xx"},
        FilterCase{"lumenport=loud", DEFAULTS, std::nullopt, Info,
                   {"warning: invalid logging spec 'loud', ignoring it"}, "x...x.xx"},
        // The part is trimmed, but the level it quotes is not trimmed again.
        FilterCase{" x= loud ,info", {{NAMELESS, Info}, {"lumenport-panel", Info}}, std::nullopt, Info,
                   {"warning: invalid logging spec ' loud', ignoring it"}, "xxx.x.xx"},
        FilterCase{"a=b=c", DEFAULTS, std::nullopt, Info,
                   {"warning: invalid logging spec 'a=b=c', ignoring it"}, "x...x.xx"},
        FilterCase{"info,,", {{NAMELESS, Info}, {"lumenport-panel", Info}}, std::nullopt, Info, {}, "xxx.x.xx"},
        FilterCase{" info , lumenport=warn ",
                   {{NAMELESS, Info}, {"lumenport", Warn}, {"lumenport-panel", Info}},
                   std::nullopt, Info, {}, "xx..x.xx"},
        // The blank before "=" belongs to the name, which then matches nothing here.
        FilterCase{"lumenport =trace",
                   {{NAMELESS, Error}, {"lumenport ", Trace}, {"lumenport-panel", Info}},
                   std::nullopt, Trace, {}, "x...x.xx"},
        FilterCase{"INFO", {{NAMELESS, Info}, {"lumenport-panel", Info}}, std::nullopt, Info, {}, "xxx.x.xx"},
        FilterCase{"lumenport=TrAcE",
                   {{NAMELESS, Error}, {"lumenport", Trace}, {"lumenport-panel", Info}},
                   std::nullopt, Trace, {}, "xxxxx.xx"},
        FilterCase{"lumenport=  Warn  ",
                   {{NAMELESS, Error}, {"lumenport", Warn}, {"lumenport-panel", Info}},
                   std::nullopt, Info, {}, "xx..x.xx"},
        // The longer name decides, whichever comes first in the text.
        FilterCase{"lumen=off,lumenport=info",
                   {{NAMELESS, Error}, {"lumen", Off}, {"lumenport", Info}, {"lumenport-panel", Info}},
                   std::nullopt, Info, {}, "xxx.x.xx"},
        FilterCase{"lumenport=off,lumen=info",
                   {{NAMELESS, Error}, {"lumen", Info}, {"lumenport", Off}, {"lumenport-panel", Info}},
                   std::nullopt, Info, {}, "....x..."},
        FilterCase{"lumenport", {{NAMELESS, Error}, {"lumenport", Trace}, {"lumenport-panel", Info}},
                   std::nullopt, Trace, {}, "xxxxx.xx"},
        FilterCase{"lumenport=", {{NAMELESS, Error}, {"lumenport", Trace}, {"lumenport-panel", Info}},
                   std::nullopt, Trace, {}, "xxxxx.xx"},
        // "lumenport" is a prefix of the panel target: the panel's own directive,
        // being longer, still decides for it.
        FilterCase{"lumenport-panel=off", {{NAMELESS, Error}, {"lumenport-panel", Off}}, std::nullopt, Error, {},
                   "x.....xx"},
        FilterCase{"lumenport-panel=trace,error", {{NAMELESS, Error}, {"lumenport-panel", Trace}}, std::nullopt,
                   Trace, {}, "x...xxxx"},
        // An empty name is a name: a directive for every target, of the same length
        // as the nameless one. Sorting keeps them in the order they were set, so the
        // nameless default (set after it) is the one found first from the end.
        FilterCase{"=info", {{""s, Info}, {NAMELESS, Error}, {"lumenport-panel", Info}}, std::nullopt, Info, {},
                   "x...x.xx"}));

TEST(FilterApply, ReplacesInPlaceAndResetsTheMessageFilter) {
  Filter filter;
  std::vector<std::string> warnings;
  filter.apply("b,a=warn,error/first", warnings);
  filter.apply("b=off,c", warnings);
  EXPECT_TRUE(warnings.empty());
  // "b" keeps its place, "c" is appended; unsorted until sort() is called.
  EXPECT_EQ(filter.directives, (Directives{{"b"s, Off}, {"a"s, Warn}, {NAMELESS, Error}, {"c"s, Trace}}));
  // The second text has no "/": it takes the earlier message filter away.
  EXPECT_EQ(filter.message_filter, std::nullopt);

  filter.apply("x/y/z", warnings);
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_EQ(filter.directives.size(), 4u);
}

// set and apply add directives the same way: each replaces in place what the
// other added under the same name, the nameless one included.
TEST(FilterSet, ReplacesWhatApplyAddedAndTheOtherWayRound) {
  Filter filter;
  std::vector<std::string> warnings;
  filter.set({"b"s, Off});
  filter.set({NAMELESS, Warn});
  filter.apply("a,b=info,error", warnings);
  filter.set({"a"s, Debug});
  filter.set({NAMELESS, Trace});
  filter.set({"c"s, Info});
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(filter.directives, (Directives{{"b"s, Info}, {NAMELESS, Trace}, {"a"s, Debug}, {"c"s, Info}}));
}

TEST(FilterPasses, NoDirectiveForTheTargetDropsTheRecord) {
  Filter filter;
  filter.set({"lumenport"s, Trace});
  EXPECT_TRUE(filter.passes(Trace, "lumenport", "m"));
  EXPECT_FALSE(filter.passes(Error, "other", "m"));
  // Prefix comparison is byte-exact.
  EXPECT_FALSE(filter.passes(Error, "Lumenport", "m"));
  EXPECT_FALSE(Filter{}.passes(Error, "lumenport", "m"));
}

TEST(FilterPasses, MessageFilterIsACaseSensitiveSubstring) {
  Filter filter;
  filter.set({NAMELESS, Trace});
  filter.message_filter = "LED";
  EXPECT_TRUE(filter.passes(Error, "lumenport", "slider LED data"));
  EXPECT_TRUE(filter.passes(Error, "lumenport", "LED"));
  EXPECT_FALSE(filter.passes(Error, "lumenport", "slider led data"));
  EXPECT_FALSE(filter.passes(Error, "lumenport", "LE D"));
}

TEST(ParseStyle, OnlyTheThreeLowerCaseWords) {
  const std::pair<std::string_view, Style> cases[] = {
      {"auto", Style::Auto},   {"always", Style::Always}, {"never", Style::Never},
      {"Always", Style::Auto}, {"", Style::Auto},         {"x", Style::Auto},
  };
  for (const auto& [text, style] : cases) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(parse_style(text), style);
  }
}

// A long variable of distinct names, with later directives that rename levels:
// each name keeps the place of its first mention and the level of its last.
TEST(BuildFilter, ALongVariableKeepsEveryNameOnceInItsPlace) {
  constexpr int NAMES = 20000;
  // Appended piece by piece: MinGW's GCC 12 takes "t" + std::to_string(n) for an
  // overlapping copy (-Wrestrict) once inlined.
  const auto name_of = [](int n) { return std::string("t").append(std::to_string(n)); };
  std::string text;
  for (int n = 0; n < NAMES; ++n) text += name_of(n) + "=info,";
  text += "t7=off,t19999=error,lumenport-panel=warn,debug,t123";
  std::vector<std::string> warnings;
  Filter filter = build_filter(text.c_str(), warnings);
  EXPECT_TRUE(warnings.empty());

  Directives expected{{NAMELESS, Debug}};
  // Ordered by length, the order of first mention kept among equal lengths.
  for (std::size_t length = 2; length <= 6; ++length) {
    for (int n = 0; n < NAMES; ++n) {
      std::string name = name_of(n);
      if (name.size() != length) continue;
      std::uint32_t level = n == 7 ? Off : n == 19999 ? Error : n == 123 ? Trace : Info;
      expected.push_back({name, level});
    }
  }
  expected.push_back({std::string(PANEL_TARGET), Warn});
  EXPECT_TRUE(filter.directives == expected) << filter.directives.size() << " directives";
}

}  // namespace
}  // namespace lumenport::log

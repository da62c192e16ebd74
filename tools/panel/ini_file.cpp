/*
 * Turns a settings file's bytes into UTF-8 text and gathers what that text says about one section.
 * The text from ini_text suits ini_facts, which walks it once, line by line, carrying a scope from
 * each section line down to the lines below it. The names it collects of other sections can then
 * go to near_miss_of_section, which compares spelling alone. No state is kept between calls, and
 * the facts own copies of their strings, so they may outlive the text.
 */
#include "ini_file.hpp"

#include <utility>

#include "ascii.hpp"
#include "utf8.hpp"

namespace lumenport::panel {

namespace {

// The profile reader's blanks: space, tab, vertical tab, form feed, Ctrl-Z.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\x1A'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Only a matching pair comes off, one layer deep: ''a'' becomes 'a'. The length test keeps a lone
// quote from counting as its own partner.
std::string_view unquoted(std::string_view text) {
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
    text = text.substr(1, text.size() - 2);
  }
  return text;
}

// The name of a "[name]" line, or nothing when the line is none.
bool section_name(std::string_view line, std::string_view& name) {
  if (line.empty() || line.front() != '[') return false;
  const std::size_t close = line.rfind(']');
  if (close == std::string_view::npos) return false;
  // Position 0 holds the opening bracket, so close is at least 1 and the length cannot wrap; []
  // gives an empty name.
  name = trim(line.substr(1, close - 1));
  return true;
}

// Whether `a` becomes `b` by one letter changed, added, dropped, or two
// neighbours swapped.
bool one_edit_apart(std::string_view a, std::string_view b) {
  // With the shorter text as a, an added and a dropped letter are one case: chunio and chuniio
  // first differ at 5, and skipping b[5] leaves "o" on both sides.
  if (a.size() > b.size()) std::swap(a, b);
  if (b.size() - a.size() > 1) return false;
  std::size_t at = 0;
  while (at < a.size() && a[at] == b[at]) ++at;
  if (at == a.size()) return a.size() != b.size();
  if (a.size() != b.size()) return a.substr(at) == b.substr(at + 1);
  if (a.substr(at + 1) == b.substr(at + 1)) return true;
  // The swap case, as oi3 against io3. The bounds test must come first: it keeps the index at + 1
  // and the substr from at + 2 in range.
  return at + 1 < a.size() && a[at] == b[at + 1] && a[at + 1] == b[at] && a.substr(at + 2) == b.substr(at + 2);
}

}  // namespace

std::string ini_text(std::string bytes) {
  const std::string_view view = bytes;
  const bool little = view.starts_with("\xFF\xFE");
  if (little || view.starts_with("\xFE\xFF")) {
    const std::string_view units = view.substr(2);
    // Halving the size leaves out an odd last byte, so units[2 * i + 1] always exists.
    return utf8_from_utf16(units.size() / 2, [&](std::size_t i) -> char32_t {
      const auto first = static_cast<unsigned char>(units[2 * i]);
      const auto second = static_cast<unsigned char>(units[2 * i + 1]);
      return little ? (second << 8u) | first : (first << 8u) | second;
    });
  }
  if (view.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
  return bytes;
}

bool near_miss_of_section(std::string_view section, std::string_view wanted, std::string_view kept) {
  std::string lowered, bare;
  for (char c : section) {
    const char l = lower_ascii(c);
    lowered += l;
    // Bytes from 0x80 up stay in bare, so a non-ASCII letter still counts as a difference instead
    // of vanishing like punctuation.
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || static_cast<unsigned char>(l) >= 0x80) bare += l;
  }
  // wanted has to be lower case, since only section is lowered here.
  if (lowered == wanted) return false;
  if (bare == wanted) return true;
  for (char c : kept) {
    if (lowered.find(c) == std::string::npos) return false;
  }
  return one_edit_apart(lowered, wanted);
}

IniFacts ini_facts(std::string_view text, std::string_view name, const std::vector<std::string_view>& wanted_keys) {
  IniFacts facts;
  auto wanted_key = [&](std::string_view key) {
    for (std::string_view wanted : wanted_keys) {
      if (equal_ignoring_ascii_case(key, wanted)) return true;
    }
    return false;
  };
  // Where the lines below belong: the section looked for, a commented-out
  // "[name]" line (until the next section), or elsewhere.
  enum class Scope { Elsewhere, Section, CommentedSection } scope = Scope::Elsewhere;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find_first_of("\r\n");
    const std::string_view line = trim(text.substr(0, end));
    // CR LF is one line end; a lone CR or LF is one too.
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end != std::string_view::npos && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++next;
    text.remove_prefix(next);
    // Counted before blank lines are skipped, so the numbers match the file's own lines.
    ++number;

    if (line.empty()) continue;
    std::string_view section;
    if (section_name(line, section)) {
      if (equal_ignoring_ascii_case(section, name)) {
        facts.sections.push_back({number, {}});
        scope = Scope::Section;
      } else {
        facts.other_sections.emplace_back(section);
        scope = Scope::Elsewhere;
      }
      continue;
    }
    if (line.front() == ';' || line.front() == '#') {
      std::string_view bare = line;
      while (!bare.empty() && (bare.front() == ';' || bare.front() == '#' || blank(bare.front()))) bare.remove_prefix(1);
      // A commented-out section line is the name alone: "; [chuniio] names the
      // DLL ..." is a sentence about the section, as the sample has one.
      if (section_name(bare, section)) {
        if (bare.back() == ']' && equal_ignoring_ascii_case(section, name)) {
          facts.commented_out.push_back({number, std::string(line)});
          // Inside a real section the scope stays Section; changing it would lose the live keys
          // that follow the commented-out name.
          if (scope == Scope::Elsewhere) scope = Scope::CommentedSection;
        }
        continue;
      }
      const std::size_t equals = bare.find('=');
      if (scope != Scope::Elsewhere && equals != std::string_view::npos && wanted_key(trim(bare.substr(0, equals)))) {
        facts.commented_out.push_back({number, std::string(line)});
      }
      continue;
    }
    if (scope != Scope::Section) continue;
    const std::size_t equals = line.find('=');
    IniKey key{std::string(trim(line.substr(0, equals))), {}, number};
    if (equals != std::string_view::npos) key.value = std::string(unquoted(trim(line.substr(equals + 1))));
    // Scope::Section is set only after a push to sections, so back() exists; a repeated section
    // collects its keys separately.
    facts.sections.back().keys.push_back(std::move(key));
  }
  return facts;
}

}  // namespace lumenport::panel

// segatools.ini as text, for what --check says about it beyond the values the
// profile calls return: which sections a name stands at (two of the same name,
// a section named nearly as one that is meant), the keys under a section, and
// the host's lines left commented out. The values the host and the library take
// are read through the profile calls themselves (platform.hpp); this only
// explains them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumenport::panel {

// The most of the file the panel reads as text: as much as the native profile
// reader takes (PROFILE_FILE_LIMIT). A larger file is explained by the profile
// calls alone.
inline constexpr std::uintmax_t INI_TEXT_LIMIT = std::uintmax_t{4} << 20;

// The file's bytes as UTF-8 text, as the profile reader takes them: UTF-16 after
// its byte-order mark (either order) made UTF-8, a UTF-8 mark taken off,
// anything else byte for byte.
std::string ini_text(std::string bytes);

// Whether a section named `section` is most likely a misspelt [wanted] without
// being it: the same once blanks and punctuation are taken out and letter case
// is ignored ([io 3], [chuni_io]), or one letter changed, added or dropped, or
// two neighbours swapped ([chunio], [oi3]). A one-letter miss counts only when
// the name holds every character of `kept` ([io4] is not a misspelt [io3]).
bool near_miss_of_section(std::string_view section, std::string_view wanted, std::string_view kept = {});

// One key=value line of a section, as written: the key and the value trimmed,
// one pair of quotes taken off the value; `line` counts from 1.
struct IniKey {
  std::string key;
  std::string value;
  std::size_t line = 0;
};

// One section of the name looked for, at the line of its "[name]".
struct IniSection {
  std::size_t line = 0;
  std::vector<IniKey> keys;
};

// A line that the profile reader skips (it starts with ';', or '#', which to
// Windows makes a key nobody reads), but which would be a wanted line without
// its marks: "[name]", or one of the wanted keys.
struct CommentedLine {
  std::size_t line = 0;
  std::string text;  // trimmed, marks included
};

// What the text holds for section `name` (any ASCII letter case, as the profile
// reader compares), read line by line by the profile reader's rules: lines end
// at CR or LF, blanks are trimmed, a section runs from "[" to the last "]" of
// its line.
struct IniFacts {
  // Every section of that name, in the file's order: the profile calls read
  // the first one only.
  std::vector<IniSection> sections;
  // The other sections' names, in the file's order, for near misses.
  std::vector<std::string> other_sections;
  // Commented-out lines of the section: its "[name]" line, and lines of
  // `wanted_keys` under such a line or under the section itself.
  std::vector<CommentedLine> commented_out;
};

IniFacts ini_facts(std::string_view text, std::string_view name, const std::vector<std::string_view>& wanted_keys);

}  // namespace lumenport::panel

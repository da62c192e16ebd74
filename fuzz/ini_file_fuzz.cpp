// The panel's reading of segatools.ini's text on any bytes: what it finds stands
// at lines of the text, in the text's order, and its near-miss rule never takes
// the name itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "ini_file.hpp"

namespace panel = lumenport::panel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = panel::ini_text(std::string(reinterpret_cast<const char*>(data), size));
  // Each line end (CR, LF, or CR LF as one) starts a line.
  std::size_t lines = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) ++lines;
  }
  const panel::IniFacts facts = panel::ini_facts(text, "chuniio", {"path", "path32", "path64"});
  std::size_t last = 0;
  for (const panel::IniSection& section : facts.sections) {
    FUZZ_CHECK(section.line > last && section.line <= lines);
    last = section.line;
    for (const panel::IniKey& key : section.keys) {
      FUZZ_CHECK(key.line > last && key.line <= lines);
      last = key.line;
      FUZZ_CHECK(key.key.find_first_of("\r\n") == std::string::npos);
      FUZZ_CHECK(key.value.find_first_of("\r\n") == std::string::npos);
    }
  }
  last = 0;
  for (const panel::CommentedLine& line : facts.commented_out) {
    FUZZ_CHECK(line.line > last && line.line <= lines);
    last = line.line;
    FUZZ_CHECK(!line.text.empty() && (line.text.front() == ';' || line.text.front() == '#'));
  }
  for (const std::string& name : facts.other_sections) {
    FUZZ_CHECK(name.find_first_of("\r\n") == std::string::npos);
    panel::near_miss_of_section(name, "chuniio");
  }
  FUZZ_CHECK(!panel::near_miss_of_section("chuniio", "chuniio"));
  return 0;
}

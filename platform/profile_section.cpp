// What both systems' profile reading share: whether a file has a section, from
// the section names each system's platform file reads.
#include <string>

#include "ascii.hpp"
#include "platform.hpp"

namespace lumenport::platform {

bool profile_has_section(const char* section, const char* file) noexcept {
  try {
    for (const std::string& name : profile_section_names(file)) {
      if (equal_ignoring_ascii_case(name, section)) return true;
    }
  } catch (...) {
  }
  return false;
}

}  // namespace lumenport::platform

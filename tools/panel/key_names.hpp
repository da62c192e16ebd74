// The names of Windows virtual-key codes, for --check's lines about the
// keyboard keys.
#pragma once

#include <cstdint>

namespace lumenport::panel {

// The key's name on a US keyboard, or null for a code without one here.
const char* key_name(std::uint32_t code);

}  // namespace lumenport::panel

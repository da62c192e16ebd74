// What the native stand-ins of Windows behaviour (windows_stand_in.cpp) add to
// the calls of platform.hpp, for the code that explains or tests them.
#pragma once

#include <cstddef>

namespace lumenport::platform {

// The stand-in's profile reader reads a regular file (or a link to one) of at most
// this many bytes; anything else, a FIFO, a device, a larger file, counts as missing.
inline constexpr std::size_t PROFILE_FILE_LIMIT = std::size_t{4} << 20;

}  // namespace lumenport::platform

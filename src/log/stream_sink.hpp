// The sink of the standard streams: a line's bytes to the process's standard
// output or standard error, through the platform layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform.hpp"

namespace lumenport::log {

// Where a line goes: standard output (and the debugger), or standard error alone.
enum class Stream : std::uint8_t { Output, Error };

// Writes bytes of a line to `stream`, waiting as `wait` says. Returns as
// platform::write_standard_output does: the bytes taken, 0 when a write that must
// not wait found no room, -1 on an error.
std::int64_t to_stream(Stream stream, const char* bytes, std::size_t size, platform::Wait wait);

}  // namespace lumenport::log

// The sink of the debugger output, where standard output's lines also go (their
// stream is stream_sink.hpp's).
#pragma once

#include <cstddef>

namespace lumenport::log {

// One line to the debugger output, which takes zero-terminated text: bytes with
// a zero in them skip it. Throws std::bad_alloc without memory for the copy.
void to_debugger(const char* bytes, std::size_t size);

}  // namespace lumenport::log

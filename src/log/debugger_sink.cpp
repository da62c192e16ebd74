#include "log/debugger_sink.hpp"

#include <cstring>
#include <string>

#include "platform.hpp"

namespace lumenport::log {

void to_debugger(const char* bytes, std::size_t size) {
  // Bytes with a zero in them would arrive cut short.
  if (std::memchr(bytes, 0, size) == nullptr) {
    const std::string terminated(bytes, size);
    platform::debug_output(terminated.c_str());
  }
}

}  // namespace lumenport::log

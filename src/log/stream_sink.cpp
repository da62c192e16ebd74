#include "log/stream_sink.hpp"

namespace lumenport::log {

std::int64_t to_stream(Stream stream, const char* bytes, std::size_t size, platform::Wait wait) {
  return stream == Stream::Error ? platform::write_standard_error(bytes, size, wait)
                                 : platform::write_standard_output(bytes, size, wait);
}

}  // namespace lumenport::log

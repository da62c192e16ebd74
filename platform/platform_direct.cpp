// The calls of platform_os.hpp as the library ships them: straight to the
// system, with no way for anything to step in.
#include "platform.hpp"
#include "platform_os.hpp"

namespace lumenport::platform {

Thread* start_thread(ThreadBody body, void* argument, std::size_t stack_size) {
  return os::start_thread(body, argument, stack_size);
}

void raise_timer_resolution() { os::raise_timer_resolution(); }
void restore_timer_resolution() { os::restore_timer_resolution(); }
void sleep_ms(std::uint32_t milliseconds) { os::sleep_ms(milliseconds); }

#if defined(_WIN32)
void* system_function(const char* library, const char* name) { return os::system_function(library, name); }
#endif
void raise_thread_priority() noexcept { os::raise_thread_priority(); }
bool lower_thread_priority() noexcept { return os::lower_thread_priority(); }

}  // namespace lumenport::platform

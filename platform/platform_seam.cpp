// The calls of platform_os.hpp as lumenport_testable has them: each runs
// through the hooks a test installed (platform_testing.hpp), if any. The thread
// priority raise reaches the system only through a hook that asks for it:
// without one, the tests' threads keep the priority they started with (and a
// lower finds nothing to undo). Only the
// tests' library is built with this file; the shipped one has platform_direct.cpp.
#include <atomic>

#include "platform.hpp"
#include "platform_os.hpp"
#include "platform_testing.hpp"

namespace lumenport::platform {

namespace {

constinit std::atomic<const seam::Hooks*> installed_hooks{nullptr};

// Read once per call: hooks installed meanwhile count from the next call.
const seam::Hooks* current_hooks() { return installed_hooks.load(std::memory_order_acquire); }

}  // namespace

void seam::install(const Hooks* hooks) { installed_hooks.store(hooks, std::memory_order_release); }

Thread* start_thread(ThreadBody body, void* argument, std::size_t stack_size) {
  const seam::Hooks* installed = current_hooks();
  if (installed != nullptr && installed->start_thread != nullptr) {
    return installed->start_thread(body, argument, stack_size, os::start_thread);
  }
  return os::start_thread(body, argument, stack_size);
}

void raise_timer_resolution() {
  const seam::Hooks* installed = current_hooks();
  if (installed != nullptr && installed->raise_timer_resolution != nullptr) installed->raise_timer_resolution();
  os::raise_timer_resolution();
}

void restore_timer_resolution() {
  const seam::Hooks* installed = current_hooks();
  if (installed != nullptr && installed->restore_timer_resolution != nullptr) installed->restore_timer_resolution();
  os::restore_timer_resolution();
}

void sleep_ms(std::uint32_t milliseconds) {
  const seam::Hooks* installed = current_hooks();
  if (installed != nullptr && installed->sleep_ms != nullptr) installed->sleep_ms(milliseconds);
  os::sleep_ms(milliseconds);
}

#if defined(_WIN32)
void* system_function(const char* library, const char* name) {
  const seam::Hooks* installed = current_hooks();
  if (installed != nullptr && installed->system_function != nullptr) {
    return installed->system_function(library, name, os::system_function);
  }
  return os::system_function(library, name);
}
#endif
void raise_thread_priority() noexcept {
  const seam::Hooks* installed = current_hooks();
  if (installed != nullptr && installed->raise_thread_priority != nullptr) {
    installed->raise_thread_priority(os::raise_thread_priority);
  }
}

bool lower_thread_priority() noexcept {
  const seam::Hooks* installed = current_hooks();
  if (installed != nullptr && installed->lower_thread_priority != nullptr) {
    return installed->lower_thread_priority(os::lower_thread_priority);
  }
  return os::lower_thread_priority();
}

}  // namespace lumenport::platform

// The system's side of the calls that tests may step into: starting a thread,
// raising or restoring the timer resolution, sleeping, raising a thread's
// priority and undoing that, and (on Windows) looking up a function of a system DLL. The platform
// file of the build's system defines these; the functions of platform.hpp reach them
// straight in the shipped library (platform_direct.cpp), and through the tests'
// hooks in lumenport_testable (platform_seam.cpp). The build picks the file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform.hpp"

namespace lumenport::platform::os {

Thread* start_thread(ThreadBody body, void* argument, std::size_t stack_size);
void raise_timer_resolution();
void restore_timer_resolution();
void sleep_ms(std::uint32_t milliseconds);

#if defined(_WIN32)
// A function of a system DLL looked up at run time, for what older Windows lacks
// or what is not to be imported by name: `library` is loaded from the system
// folder only, never from the program's folder or the search path. Null when
// the DLL or the function is missing.
void* system_function(const char* library, const char* name);
#endif
void raise_thread_priority() noexcept;
bool lower_thread_priority() noexcept;

}  // namespace lumenport::platform::os

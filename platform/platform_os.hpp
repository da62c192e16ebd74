// The system's side of the calls that tests may step into: starting a thread,
// raising or restoring the timer resolution, and raising a thread's priority.
// The platform file of the build's system defines these; the functions of platform.hpp reach them
// straight in the shipped library (platform_direct.cpp), and through the tests'
// hooks in lumenport_testable (platform_seam.cpp). The build picks the file.
#pragma once

#include <cstddef>

#include "platform.hpp"

namespace lumenport::platform::os {

Thread* start_thread(ThreadBody body, void* argument, std::size_t stack_size);
void raise_timer_resolution();
void restore_timer_resolution();
void raise_thread_priority() noexcept;

}  // namespace lumenport::platform::os

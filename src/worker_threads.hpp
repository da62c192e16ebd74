// The library's input and slider threads, which share one stack size. The
// log's writer thread is the third, with a smaller stack of its own
// (LineQueue::WRITER_STACK_SIZE).
#pragma once

#include <cstddef>

namespace lumenport {

// The stack of the input and slider threads.
inline constexpr std::size_t THREAD_STACK_SIZE = 2 * 1024 * 1024;

// Starts the input thread, detached: it fills the shared block from the stored
// controller link until the process ends. False when it could not be created.
bool start_input_thread();

// The body of the input thread, exposed for tests that run it on a thread of
// their own.
void input_thread_body(void* unused);

}  // namespace lumenport

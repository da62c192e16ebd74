// For tests linked with --wrap on platform::start_thread: the mangled names of
// the real function and of the test's wrapper, and the real one's declaration.
// The test defines LUMENPORT_START_THREAD(__wrap_) itself, inside extern "C".
#pragma once

#include <cstddef>

#include "platform.hpp"

// Its std::size_t parameter is unsigned int on 32-bit Windows (j), unsigned long
// long on 64-bit Windows (y) and unsigned long on 64-bit Linux (m).
#if defined(_WIN64)
#define LUMENPORT_START_THREAD(prefix) prefix##_ZN9lumenport8platform12start_threadEPFvPvES1_y
#elif defined(_WIN32)
#define LUMENPORT_START_THREAD(prefix) prefix##_ZN9lumenport8platform12start_threadEPFvPvES1_j
#else
#define LUMENPORT_START_THREAD(prefix) prefix##_ZN9lumenport8platform12start_threadEPFvPvES1_m
#endif

extern "C" lumenport::platform::Thread* LUMENPORT_START_THREAD(__real_)(lumenport::platform::ThreadBody body,
                                                                        void* argument, std::size_t stack_size);

// What tests, and the tools that drive the native build, may do to the platform
// layer beyond what the library asks of it: drive the native stand-ins of the
// keyboard and the debugger, and step into a few of the platform's calls.
//
// The two drivers of the stand-ins (set_key_state, set_debug_output_hook) live
// beside the stand-ins in windows_stand_in.cpp, so every native build has them,
// the shipped shared object included: nothing there calls them, and its version
// script exports only the chuni_io_* functions. The hooks of `seam` are there
// only in lumenport_testable (platform_seam.cpp); the shipped DLL, shared object
// and panel are built with platform_direct.cpp instead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform.hpp"

namespace lumenport::platform {

#if !defined(_WIN32)
// The stand-in keyboard: key_pressed(virtual_key) answers `pressed` from now on.
void set_key_state(std::uint32_t virtual_key, bool pressed);
using DebugOutputHook = void (*)(const char* text, void* context);
// Every debug_output call goes to the hook while one is set; without one it vanishes.
void set_debug_output_hook(DebugOutputHook hook, void* context);
#endif

namespace seam {

// How the system starts a thread: what start_thread does without a hook.
using StartThread = Thread* (*)(ThreadBody body, void* argument, std::size_t stack_size);
// How the system looks up a function of a system DLL: what system_function does
// without a hook (Windows only).
using SystemFunction = void* (*)(const char* library, const char* name);
// How the system raises the calling thread's priority, and undoes that.
using RaiseThreadPriority = void (*)() noexcept;
using LowerThreadPriority = bool (*)() noexcept;

// Hooks that run on the calling thread, in place of a call or before it; a null
// hook leaves its call as it is.
struct Hooks {
  // In place of start_thread. It may start the thread through `start`, with the
  // call's arguments or others (a body of its own that runs the given one), or
  // return null, as when the thread could not be created.
  Thread* (*start_thread)(ThreadBody body, void* argument, std::size_t stack_size, StartThread start) = nullptr;
  // Before the system is asked to raise, or to restore, the timer resolution.
  void (*raise_timer_resolution)() = nullptr;
  void (*restore_timer_resolution)() = nullptr;
  // Before each sleep_ms, with its milliseconds.
  void (*sleep_ms)(std::uint32_t milliseconds) = nullptr;
  // Windows: in place of each run-time lookup of a system DLL's function (ntdll's
  // address wait, winmm's timer resolution, kernel32's newer temporary folder). It may look it up through `find`,
  // or return null, as on a Windows that lacks the function. The platform looks
  // each one up once, at its first use, so a test installs this before the
  // library's first wait or slider start.
  void* (*system_function)(const char* library, const char* name, SystemFunction find) = nullptr;
  // In place of raise_thread_priority, on the thread that asks. It raises the
  // thread for real by calling `raise`. Unlike the others, a null hook (or no
  // hooks) leaves the thread as it is: the tests' library raises no thread
  // unless a test asks for it.
  void (*raise_thread_priority)(RaiseThreadPriority raise) = nullptr;
  // In place of lower_thread_priority, on the thread that asks; its result is
  // the call's. It undoes the raise for real by calling `lower`. A null hook
  // passes the call to the system, which undoes only a raise the system made.
  bool (*lower_thread_priority)(LowerThreadPriority lower) = nullptr;
};

// Installs `hooks` (null: none) for every later call, on any thread. They must
// outlive their use: a test installs static hooks before the library starts a
// thread, and keeps them.
void install(const Hooks* hooks);

}  // namespace seam

}  // namespace lumenport::platform

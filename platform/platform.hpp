// The thin OS layer. The core of the library reaches the operating system only
// through these functions. platform_win32.cpp calls the real Windows functions;
// the native build has platform_linux.cpp for what Linux offers, and
// windows_stand_in.cpp, our own stand-ins, for the Windows behaviour it has no
// call for (key state, profile files, debugger output). What tests may do beyond
// this is in platform_testing.hpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace lumenport::platform {

// True when the key with this Windows virtual-key code is down or was pressed
// since the previous query (GetAsyncKeyState returned anything but 0).
bool key_pressed(std::uint32_t virtual_key);

// GetPrivateProfileIntA(section, key, default_value, file): the value's leading
// number as Windows reads it (sign, optional 0x/0o/0b prefix, wrapping), 0 for a
// value that is no number, default_value when the file, section, key or value is
// missing or the file cannot be read (natively also: see PROFILE_FILE_LIMIT in
// windows_stand_in.hpp).
std::uint32_t read_profile_int(const char* section, const char* key, std::int32_t default_value,
                               const char* file) noexcept;

// Whether `file` holds a section named `section` (any ASCII letter case), read by
// the same rules as read_profile_int: false when the file is missing or cannot be
// read (GetPrivateProfileSectionNamesA on Windows).
bool profile_has_section(const char* section, const char* file) noexcept;

// The value as Windows reads it, trimmed of blanks and stripped of one pair of
// quotes, as UTF-8; empty when the file, section or key is missing, the value is
// empty, or the file cannot be read. On Windows GetPrivateProfileStringW(section,
// key, "", ..., file), the call a host reads its paths with: the file's text is
// UTF-16 after a byte-order mark, else in the ANSI code page, and comes back as
// UTF-16 (a lone surrogate becomes U+FFFD). Natively the bytes as they are. At
// most PROFILE_STRING_LIMIT - 1 units of the value (UTF-16 units on Windows,
// bytes natively) come back; `filled`, when given, is set to whether the value
// filled them, which a longer value does too: Windows tells the two apart by
// no result. Throws std::bad_alloc when out of memory, and nothing else.
std::string read_profile_string(const char* section, const char* key, const char* file, bool* filled = nullptr);
// The size of the buffer read_profile_string reads into, its terminating zero included.
inline constexpr std::size_t PROFILE_STRING_LIMIT = 32768;

// GetPrivateProfileSectionNamesA(file): the names of the file's sections, trimmed,
// in the file's order; none when the file is missing or cannot be read. Throws
// std::bad_alloc when out of memory, and nothing else.
std::vector<std::string> profile_section_names(const char* file);

// The value of the environment variable `name` (ASCII) as UTF-8, or nothing when
// it is unset. It reads the process's environment as it is at the call, so a
// value a host set before loading the library counts: GetEnvironmentVariableW,
// converted to UTF-8, on Windows (the C runtime's getenv there reads a copy taken
// at its own start, in the ANSI code page); getenv elsewhere. Throws
// std::bad_alloc when out of memory, and nothing else.
std::optional<std::string> environment_variable(const char* name);

// OutputDebugStringA. `text` is zero-terminated.
void debug_output(const char* text);

#if defined(_WIN32)
// A function of a system DLL looked up at run time, for what older Windows lacks
// or what is not to be imported by name: `library` (ASCII) is loaded from the
// system folder only, never from the program's folder or the search path, and
// kept loaded. Null when the DLL or the function is missing. Windows only: the
// native build links what it calls.
void* system_function(const char* library, const char* name);
#endif

// How long a write to standard output or standard error may wait for the output
// to take the bytes.
enum class Wait : std::uint8_t {
  // As long as the output needs: for ever on a full pipe that nobody reads.
  AsNeeded,
  // Not at all. A pipe (or socket, or terminal) takes only what it has room for
  // at once, which may be nothing; where the system cannot tell whether a write
  // would wait (a Unix pipe under Wine, a socket on Windows) nothing is written.
  // Files, devices and consoles are written as with AsNeeded: they wait on no
  // reader (a console waits only while a user holds a selection in its window).
  Never,
};

// Writes bytes to the process's standard output (a console gets UTF-16, anything
// else the bytes as they are). Returns how many bytes were taken, which is all of
// them when the process has no valid standard output, and 0 when a write that must
// not wait found no room; -1 on an error.
std::int64_t write_standard_output(const char* bytes, std::size_t size, Wait wait = Wait::AsNeeded);
// The same for standard error: the bytes as they are, no line-end translation.
std::int64_t write_standard_error(const char* bytes, std::size_t size, Wait wait = Wait::AsNeeded);

// Threads. A thread started here runs body(argument) on a stack of stack_size
// bytes. start_thread returns null when the thread cannot be created. It never
// begins at a raise of raise_thread_priority, whichever thread starts it: on
// Windows every new thread begins at normal priority; natively it takes its
// creator's scheduling, where the kernel resets a raise (raise_thread_priority).
struct Thread;
using ThreadBody = void (*)(void* argument);
Thread* start_thread(ThreadBody body, void* argument, std::size_t stack_size);
// Waits without a time limit for the thread to end, then releases its handle.
// Returns false when the wait failed; the handle is released either way.
bool join_thread(Thread* thread);
// Releases the handle at once; the thread runs on and is never joined.
void detach_thread(Thread* thread);

// Raises the calling thread's scheduling priority, for the library's two threads
// that wake often for a few microseconds of work each (the slider and input
// threads), so that a game's busy threads of normal priority do not hold them
// off. Windows: SetThreadPriority(GetCurrentThread(),
// THREAD_PRIORITY_TIME_CRITICAL). Natively: SCHED_FIFO at the lowest real-time
// priority where the process may use it (root, CAP_SYS_NICE, RLIMIT_RTPRIO),
// else the most negative nice value it may use below the thread's own, else
// nothing; either raise carries the kernel's reset-on-fork flag, so that a child
// process or a thread the raised thread starts begins at normal priority. A
// refused raise leaves the thread as it was, and says nothing: the caller cannot
// tell and need not. A thread already raised stays as it is.
void raise_thread_priority() noexcept;

// Undoes the calling thread's raise: it goes back to the priority it had before
// its first raise_thread_priority (natively the reset-on-fork flag stays, as
// only CAP_SYS_NICE may clear it). True when a raise was undone; false when the
// thread was not raised (never, refused, or lowered already) or the system
// refused, and then nothing changed. A later raise_thread_priority raises it again.
bool lower_thread_priority() noexcept;

// A lock for process-wide state: constant-initialised (no start-up code), never
// destroyed, taken exclusively. An SRW lock on Windows (MinGW's std::mutex cannot
// be constant-initialised), a pthread mutex elsewhere. Works with std::lock_guard.
class Lock {
 public:
  constexpr Lock() noexcept = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  void lock() noexcept;
  void unlock() noexcept;
  // Takes the lock only if it is free; true when it was taken.
  bool try_lock() noexcept;

 private:
  friend class Condition;
#if defined(_WIN32)
  void* state_ = nullptr;  // the SRWLOCK
#else
  pthread_mutex_t state_ = PTHREAD_MUTEX_INITIALIZER;
#endif
};

// A condition variable that waits with a Lock held: constant-initialised and never
// destroyed, like Lock. A CONDITION_VARIABLE on Windows, a pthread condition
// (on the monotonic clock) elsewhere. Waits may end early; callers test again.
class Condition {
 public:
  constexpr Condition() noexcept = default;
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;
  // Releases `lock` (held by the caller) while it waits, and takes it again.
  void wait(Lock& lock) noexcept;
  // The same for at most `milliseconds`.
  void wait_for(Lock& lock, std::uint32_t milliseconds) noexcept;
  void notify_all() noexcept;

 private:
#if defined(_WIN32)
  void* state_ = nullptr;  // the CONDITION_VARIABLE
#else
  pthread_cond_t state_ = PTHREAD_COND_INITIALIZER;
#endif
};

// Sleep(milliseconds).
void sleep_ms(std::uint32_t milliseconds);

// The process's timer resolution, which sets how long sleep_ms(1) really sleeps:
// on Windows it is per process, about 15.6 ms unless the process asks for finer.
// raise_timer_resolution asks for 1 ms (timeBeginPeriod(1)), and each raise is
// given back by one restore_timer_resolution (timeEndPeriod(1)). Both are no-ops
// natively, where sleeps are precise anyway.
void raise_timer_resolution();
void restore_timer_resolution();

// Waiting for another thread's word, or for a deadline. A monotonic clock in
// nanoseconds, the one the deadlines below are on:
// CLOCK_MONOTONIC natively, QueryPerformanceCounter on Windows.
std::uint64_t monotonic_ns() noexcept;

// Waits while `word` still holds `expected`, until another thread's
// wake_word_waiter on it, or until monotonic_ns() reaches `deadline_ns`. May end
// early, or on a change it did not see: callers load the word and the clock
// again. In-process and lock-free for the waker: a futex natively;
// RtlWaitOnAddress on Windows 8 and later (the core of WaitOnAddress, which
// takes its time limit in 100 ns units instead of whole milliseconds). Older
// Windows has no address wait: there the call sleeps out the time to the
// deadline (sleep_ms, rounded up to whole milliseconds) and notices no wake.
void wait_for_word_change(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                          std::uint64_t deadline_ns) noexcept;

// Whether wake_word_waiter ends a wait_for_word_change before its deadline:
// always natively, on Windows where the address wait is there.
bool word_wake_ends_waits() noexcept;

// Ends one thread's wait_for_word_change on `word` (the caller changed it first).
// A system call: callers make it only when a thread may be waiting.
void wake_word_waiter(std::atomic<std::uint32_t>& word) noexcept;

// Has the calling thread's timed waits end as close to their deadlines as the
// system allows. Natively a thread's timer slack lets the kernel end them up to
// 50 us late, to gather wake-ups; this asks for 1 us. A no-op on Windows, where
// the process's timer resolution sets it (raise_timer_resolution).
void tighten_timed_waits() noexcept;

// Sleeps until monotonic_ns() reaches `deadline_ns` (clock_nanosleep with
// TIMER_ABSTIME natively; on Windows the address wait above on a word nobody
// changes, or Sleep where there is none).
void sleep_until_ns(std::uint64_t deadline_ns) noexcept;

}  // namespace lumenport::platform

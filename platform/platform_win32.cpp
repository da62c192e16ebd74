// The Windows side of the OS layer: each function is the Windows call it names.
#include "platform.hpp"
#include "platform_os.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "utf8.hpp"

namespace lumenport::platform {

bool key_pressed(std::uint32_t virtual_key) {
  return GetAsyncKeyState(static_cast<int>(virtual_key)) != 0;
}

std::uint32_t read_profile_int(const char* section, const char* key, std::int32_t default_value,
                               const char* file) noexcept {
  return GetPrivateProfileIntA(section, key, default_value, file);
}

std::vector<std::string> profile_section_names(const char* file) {
  // The names come zero-separated, ending in two zeros; a buffer too small for
  // all of them gets as many as fit and the result size - 2.
  constexpr DWORD LIMIT = DWORD{1} << 24;
  std::string names;
  DWORD got = 0;
  for (DWORD size = DWORD{1} << 12;; size *= 4) {
    names.assign(size, '\0');
    got = GetPrivateProfileSectionNamesA(names.data(), size, file);
    if (got + 2 < size || size >= LIMIT) break;
  }
  std::vector<std::string> listed;
  for (std::size_t at = 0; at < got && names[at] != '\0';) {
    listed.emplace_back(names.data() + at);
    at += listed.back().size() + 1;
  }
  return listed;
}

std::string read_profile_string(const char* section, const char* key, const char* file, bool* filled) {
  // The names the callers pass are ASCII.
  auto wide = [](const char* text) {
    std::wstring units;
    for (const char* at = text; *at != '\0'; ++at) units += static_cast<wchar_t>(static_cast<unsigned char>(*at));
    return units;
  };
  std::wstring value(PROFILE_STRING_LIMIT, L'\0');
  const DWORD got = GetPrivateProfileStringW(wide(section).c_str(), wide(key).c_str(), L"", value.data(),
                                             static_cast<DWORD>(value.size()), wide(file).c_str());
  value.resize(std::min<std::size_t>(got, value.size() - 1));
  if (filled != nullptr) *filled = value.size() == PROFILE_STRING_LIMIT - 1;
  return utf8_from_utf16(value);
}

std::optional<std::string> environment_variable(const char* name) {
  // The names the library reads are ASCII.
  std::wstring wide_name;
  for (const char* at = name; *at != '\0'; ++at) wide_name += static_cast<wchar_t>(static_cast<unsigned char>(*at));

  // A value may change between the calls: ask again until it fits.
  std::wstring value(256, L'\0');
  for (;;) {
    // An empty value also gives 0; only a missing one says so.
    SetLastError(ERROR_SUCCESS);
    DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (GetLastError() != ERROR_SUCCESS) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      break;
    }
    value.resize(length);  // what it needs, its terminating zero included
  }

  return utf8_from_utf16(value);
}

void debug_output(const char* text) { OutputDebugStringA(text); }

namespace {

// A console takes UTF-16: convert the UTF-8 bytes in chunks that fit a stack buffer.
std::int64_t write_console(HANDLE console, const char* bytes, std::size_t size) {
  constexpr std::size_t chunk = 1024;
  wchar_t wide[chunk];
  std::size_t done = 0;
  while (done < size) {
    std::size_t take = size - done < chunk ? size - done : chunk;
    // Never split a UTF-8 sequence: back up to the start of an incomplete one.
    if (done + take < size) {
      std::size_t end = done + take;
      while (end > done && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) --end;
      if (end > done) take = end - done;
    }
    int count = MultiByteToWideChar(CP_UTF8, 0, bytes + done, static_cast<int>(take), wide,
                                    static_cast<int>(chunk));
    if (count <= 0) return done > 0 ? static_cast<std::int64_t>(done) : -1;
    // The console may take fewer characters than it was given.
    for (int sent = 0; sent < count;) {
      DWORD written = 0;
      if (!WriteConsoleW(console, wide + sent, static_cast<DWORD>(count - sent), &written, nullptr) ||
          written == 0) {
        return done > 0 ? static_cast<std::int64_t>(done) : -1;
      }
      sent += static_cast<int>(written);
    }
    done += take;
  }
  return static_cast<std::int64_t>(done);
}

std::int64_t write_file(HANDLE out, const char* bytes, std::size_t size) {
  DWORD written = 0;
  DWORD request = size > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<DWORD>(size);
  if (!WriteFile(out, bytes, request, &written, nullptr)) {
    return GetLastError() == ERROR_INVALID_HANDLE ? static_cast<std::int64_t>(size) : -1;
  }
  return written;
}

// A write to a pipe that never waits. A pipe handle in non-blocking mode takes
// what fits in the pipe's buffer at once (Wine: all of a write or nothing) and
// returns; the mode belongs to the pipe end, which other processes may share
// (handles inherited from a launcher), so it is set only for this write.
// Anything that is no named pipe (a Unix pipe under Wine, a socket) refuses the
// mode, and nothing can tell whether a write to it would wait: nothing is written.
std::int64_t write_pipe_without_waiting(HANDLE out, const char* bytes, std::size_t size) {
  DWORD state = 0;
  // The handle may lack the right to read its state (the write end of CreatePipe
  // has none): its read mode is then the byte mode of every anonymous pipe.
  if (!GetNamedPipeHandleStateW(out, &state, nullptr, nullptr, nullptr, nullptr, 0)) {
    state = PIPE_READMODE_BYTE | PIPE_WAIT;
  }
  if ((state & PIPE_NOWAIT) != 0) return write_file(out, bytes, size);
  DWORD no_wait = (state & PIPE_READMODE_MESSAGE) | PIPE_NOWAIT;
  if (!SetNamedPipeHandleState(out, &no_wait, nullptr, nullptr)) return 0;
  const std::int64_t taken = write_file(out, bytes, size);
  DWORD restored = state;
  (void)SetNamedPipeHandleState(out, &restored, nullptr, nullptr);
  return taken;
}

std::int64_t write_standard_handle(DWORD which, const char* bytes, std::size_t size, Wait wait) {
  HANDLE out = GetStdHandle(which);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return static_cast<std::int64_t>(size);
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode)) return write_console(out, bytes, size);
  if (wait == Wait::Never) {
    const DWORD type = GetFileType(out);
    if (type == FILE_TYPE_PIPE) return write_pipe_without_waiting(out, bytes, size);
    if (type != FILE_TYPE_DISK && type != FILE_TYPE_CHAR) return 0;
  }
  return write_file(out, bytes, size);
}

}  // namespace

std::int64_t write_standard_output(const char* bytes, std::size_t size, Wait wait) {
  return write_standard_handle(STD_OUTPUT_HANDLE, bytes, size, wait);
}

std::int64_t write_standard_error(const char* bytes, std::size_t size, Wait wait) {
  return write_standard_handle(STD_ERROR_HANDLE, bytes, size, wait);
}

namespace {

struct ThreadStart {
  ThreadBody body;
  void* argument;
};

DWORD WINAPI thread_trampoline(LPVOID raw) {
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  start.body(start.argument);
  return 0;
}

}  // namespace

struct Thread {
  HANDLE handle;
};

// The library's threads run its code until the process ends (the input thread
// never stops), so the module must stay mapped even if the host frees it.
void pin_this_module() {
  static const bool pinned = [] {
    HMODULE module = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                              reinterpret_cast<LPCWSTR>(&pin_this_module), &module) != 0;
  }();
  (void)pinned;
}

Thread* os::start_thread(ThreadBody body, void* argument, std::size_t stack_size) {
  pin_this_module();
  auto* start = new (std::nothrow) ThreadStart{body, argument};
  auto* thread = new (std::nothrow) Thread{};
  if (start == nullptr || thread == nullptr) {
    delete start;
    delete thread;
    return nullptr;
  }
  thread->handle = CreateThread(nullptr, stack_size, thread_trampoline, start,
                                STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread->handle == nullptr) {
    delete start;
    delete thread;
    return nullptr;
  }
  return thread;
}

bool join_thread(Thread* thread) {
  bool joined = WaitForSingleObject(thread->handle, INFINITE) == WAIT_OBJECT_0;
  CloseHandle(thread->handle);
  delete thread;
  return joined;
}

void detach_thread(Thread* thread) {
  CloseHandle(thread->handle);
  delete thread;
}

namespace {

// The priority the calling thread had before its first raise, while it is raised.
thread_local int priority_before_raise = THREAD_PRIORITY_ERROR_RETURN;
thread_local bool priority_raised = false;

}  // namespace

// Priority 15 in a process of normal priority class (and of high): above every
// level a game's own threads take through SetThreadPriority (HIGHEST is 10 in
// the normal class), below the real-time range (16 and up) where the system's
// threads and the multimedia scheduler's audio threads run. A failure leaves
// the thread at its priority; there is nothing else to do about it. A thread
// CreateThread starts begins at THREAD_PRIORITY_NORMAL whatever its creator's.
void os::raise_thread_priority() noexcept {
  if (priority_raised) return;
  const HANDLE self = GetCurrentThread();
  const int before = GetThreadPriority(self);
  if (before == THREAD_PRIORITY_ERROR_RETURN) return;
  if (!SetThreadPriority(self, THREAD_PRIORITY_TIME_CRITICAL)) return;
  if (priority_before_raise == THREAD_PRIORITY_ERROR_RETURN) priority_before_raise = before;
  priority_raised = true;
}

bool os::lower_thread_priority() noexcept {
  if (!priority_raised || !SetThreadPriority(GetCurrentThread(), priority_before_raise)) return false;
  priority_raised = false;
  return true;
}

static_assert(sizeof(SRWLOCK) == sizeof(void*), "Lock holds an SRWLOCK");
void Lock::lock() noexcept { AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&state_)); }
void Lock::unlock() noexcept { ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&state_)); }
bool Lock::try_lock() noexcept { return TryAcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&state_)) != 0; }

static_assert(sizeof(CONDITION_VARIABLE) == sizeof(void*), "Condition holds a CONDITION_VARIABLE");
void Condition::wait(Lock& lock) noexcept {
  SleepConditionVariableSRW(reinterpret_cast<PCONDITION_VARIABLE>(&state_), reinterpret_cast<PSRWLOCK>(&lock.state_),
                            INFINITE, 0);
}
void Condition::wait_for(Lock& lock, std::uint32_t milliseconds) noexcept {
  SleepConditionVariableSRW(reinterpret_cast<PCONDITION_VARIABLE>(&state_), reinterpret_cast<PSRWLOCK>(&lock.state_),
                            milliseconds, 0);
}
void Condition::notify_all() noexcept { WakeAllConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(&state_)); }

void os::sleep_ms(std::uint32_t milliseconds) { Sleep(milliseconds); }

namespace {

// The DLL of this name in the system folder. LOAD_LIBRARY_SEARCH_SYSTEM32 looks
// there alone, for the DLL and for what it imports; a Windows 7 without update
// KB2533623 refuses the flag, and there the full path does the same
// (LOAD_WITH_ALTERED_SEARCH_PATH: its imports are looked for beside it first).
HMODULE load_system_library(const wchar_t* library) {
  if (HMODULE module = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) return module;
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return nullptr;
  std::wstring path(folder, length);
  path += L'\\';
  path += library;
  return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace

void* os::system_function(const char* library, const char* name) {
  // The library names are ASCII.
  std::wstring wide;
  for (const char* at = library; *at != '\0'; ++at) wide += static_cast<wchar_t>(static_cast<unsigned char>(*at));
  // Loaded once and kept: what is looked up in it stays valid for the process.
  HMODULE module = load_system_library(wide.c_str());
  return module != nullptr ? reinterpret_cast<void*>(GetProcAddress(module, name)) : nullptr;
}

namespace {

// Two functions of a system DLL that only serve together: both, or neither.
template <class First, class Second>
struct FunctionPair {
  First first = nullptr;
  Second second = nullptr;
};

template <class First, class Second>
FunctionPair<First, Second> function_pair(const char* library, const char* first_name, const char* second_name) {
  auto first = reinterpret_cast<First>(system_function(library, first_name));
  auto second = reinterpret_cast<Second>(system_function(library, second_name));
  if (first == nullptr || second == nullptr) return {};
  return {first, second};
}

// timeBeginPeriod and timeEndPeriod. winmm.dll is no KnownDLL: imported by name
// it would be looked for in the program's folder first, where a file of that
// name (a mod loader's proxy, or worse) would run its code in the game as this
// DLL loads. So both are taken from the system folder at the first raise.
using TimePeriodFn = UINT(WINAPI*)(UINT period);

// Looked up once; only as a pair, so that every raise made has its restore.
const FunctionPair<TimePeriodFn, TimePeriodFn>& timer_period() {
  static const auto resolved =
      function_pair<TimePeriodFn, TimePeriodFn>("winmm.dll", "timeBeginPeriod", "timeEndPeriod");
  return resolved;
}

}  // namespace

// 1 ms is the finest period every Windows supports (TIMECAPS.wPeriodMin), so the
// raise does not fail, and its restore is always the matching call. Without
// winmm both do nothing.
void os::raise_timer_resolution() {
  if (const TimePeriodFn begin = timer_period().first) begin(1);
}
void os::restore_timer_resolution() {
  if (const TimePeriodFn end = timer_period().second) end(1);
}

namespace {

// WaitOnAddress and WakeByAddressSingle (Windows 8 and later) are kernelbase's
// wrappers of these two ntdll functions; RtlWaitOnAddress takes its time limit in
// 100 ns units where WaitOnAddress takes whole milliseconds. Both wait and wake
// in the process, with no kernel object. They are looked up at run time, so the
// DLL still loads on Windows 7, which has neither: there every wait is a Sleep to
// its deadline in whole milliseconds, and no wake ends it (word_wake_ends_waits
// is false).
using RtlWaitOnAddressFn = LONG(WINAPI*)(const volatile void* address, const void* compare, SIZE_T size,
                                         const LARGE_INTEGER* timeout);
using RtlWakeAddressSingleFn = void(WINAPI*)(const void* address);

// Only as a pair: a wait without its wake would never end before its deadline.
using AddressWait = FunctionPair<RtlWaitOnAddressFn, RtlWakeAddressSingleFn>;

const AddressWait& address_wait() {
  static const auto resolved =
      function_pair<RtlWaitOnAddressFn, RtlWakeAddressSingleFn>("ntdll.dll", "RtlWaitOnAddress", "RtlWakeAddressSingle");
  return resolved;
}

std::uint64_t counter_frequency() {
  static const std::uint64_t frequency = [] {
    LARGE_INTEGER value;
    QueryPerformanceFrequency(&value);
    return static_cast<std::uint64_t>(value.QuadPart);
  }();
  return frequency;
}

// What is left to `deadline_ns`, in nanoseconds; 0 when it has passed.
std::uint64_t left_until(std::uint64_t deadline_ns) {
  const std::uint64_t now = monotonic_ns();
  return deadline_ns > now ? deadline_ns - now : 0;
}

// A word nobody changes, for sleeps on the address wait.
const std::atomic<std::uint32_t> never_changed{0};

}  // namespace

std::uint64_t monotonic_ns() noexcept {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const std::uint64_t ticks = static_cast<std::uint64_t>(now.QuadPart), frequency = counter_frequency();
  // In two steps, so that the product cannot overflow after months of uptime.
  return ticks / frequency * 1000000000u + ticks % frequency * 1000000000u / frequency;
}

void wait_for_word_change(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                          std::uint64_t deadline_ns) noexcept {
  const std::uint64_t left = left_until(deadline_ns);
  if (left == 0) return;
  const AddressWait& functions = address_wait();
  if (functions.first == nullptr) {
    sleep_ms(static_cast<std::uint32_t>((left + 999999u) / 1000000u));
    return;
  }
  // A negative time limit is relative, in 100 ns units. Like every timed wait on
  // Windows it ends on a tick of the system timer (raise_timer_resolution).
  LARGE_INTEGER timeout;
  timeout.QuadPart = -static_cast<LONGLONG>((left + 99u) / 100u);
  functions.first(&word, &expected, sizeof expected, &timeout);
}

void wake_word_waiter(std::atomic<std::uint32_t>& word) noexcept {
  if (const RtlWakeAddressSingleFn wake = address_wait().second) wake(&word);
}

bool word_wake_ends_waits() noexcept { return address_wait().second != nullptr; }

void tighten_timed_waits() noexcept {}

void sleep_until_ns(std::uint64_t deadline_ns) noexcept {
  // The wait may end early, and the fallback's Sleep late, never early.
  while (left_until(deadline_ns) > 0) wait_for_word_change(never_changed, 0, deadline_ns);
}

}  // namespace lumenport::platform

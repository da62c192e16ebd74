// POSIX stand-in for the Windows calls the library makes. Key state and debugger
// output are tables and hooks that tests drive; the profile reader follows the
// rules of GetPrivateProfileIntA as Wine applies them.
#include "platform.hpp"
#include "utf8.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <new>
#include <string>

namespace lumenport::platform {

namespace {

std::atomic<bool> key_states[256];

struct DebugOutputTarget {
  std::atomic<DebugOutputHook> hook{nullptr};
  std::atomic<void*> context{nullptr};
};
DebugOutputTarget debug_target;

}  // namespace

bool key_pressed(std::uint32_t virtual_key) {
  // GetAsyncKeyState takes an int and looks at its low byte's key; codes past the
  // table are never pressed.
  return virtual_key < 256 && key_states[virtual_key].load(std::memory_order_relaxed);
}

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_key_state(std::uint32_t virtual_key, bool pressed) {
  if (virtual_key < 256) key_states[virtual_key].store(pressed, std::memory_order_relaxed);
}

void set_debug_output_hook(DebugOutputHook hook, void* context) {
  debug_target.context.store(context, std::memory_order_relaxed);
  debug_target.hook.store(hook, std::memory_order_release);
}

void debug_output(const char* text) {
  if (DebugOutputHook hook = debug_target.hook.load(std::memory_order_acquire)) {
    hook(text, debug_target.context.load(std::memory_order_relaxed));
  }
}

namespace {

std::int64_t write_descriptor(int fd, const char* bytes, std::size_t size) {
  for (;;) {
    ssize_t written = ::write(fd, bytes, size);
    if (written >= 0) return written;
    if (errno == EINTR) continue;
    // A closed or missing standard output takes everything, as on Windows
    // without a valid handle.
    if (errno == EBADF) return static_cast<std::int64_t>(size);
    return -1;
  }
}

// One non-blocking write; 0 when the output has no room now.
std::int64_t write_at_once(int fd, const char* bytes, std::size_t size, bool socket) {
  for (;;) {
    const ssize_t written = socket ? ::send(fd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(fd, bytes, size);
    if (written >= 0) return written;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

// A write that never waits. Non-blocking mode is a flag of the open file, which
// the host and other processes share, so it is not set on the descriptor itself:
// a pipe, a terminal or a device is opened once more, non-blocking, for this
// write alone. Sockets take a flag per call.
std::int64_t write_descriptor_without_waiting(int fd, const char* bytes, std::size_t size) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno == EBADF ? static_cast<std::int64_t>(size) : -1;
  // A file takes its bytes without waiting on any reader.
  if (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) return write_descriptor(fd, bytes, size);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) return write_at_once(fd, bytes, size, false);
  if (S_ISSOCK(info.st_mode)) return write_at_once(fd, bytes, size, true);
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  // Opening a pipe this way fails when it has no reader (then a write would not
  // wait either, but fail); without /proc nothing can tell.
  const int own = ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own < 0) return 0;
  const std::int64_t taken = write_at_once(own, bytes, size, false);
  ::close(own);
  return taken;
}

}  // namespace

std::int64_t write_standard_output(const char* bytes, std::size_t size, Wait wait) {
  return wait == Wait::Never ? write_descriptor_without_waiting(STDOUT_FILENO, bytes, size)
                             : write_descriptor(STDOUT_FILENO, bytes, size);
}

std::int64_t write_standard_error(const char* bytes, std::size_t size, Wait wait) {
  return wait == Wait::Never ? write_descriptor_without_waiting(STDERR_FILENO, bytes, size)
                             : write_descriptor(STDERR_FILENO, bytes, size);
}

namespace {

struct ThreadStart {
  ThreadBody body;
  void* argument;
};

void* thread_trampoline(void* raw) {
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  start.body(start.argument);
  return nullptr;
}

}  // namespace

struct Thread {
  pthread_t id;
};

Thread* start_thread(ThreadBody body, void* argument, std::size_t stack_size) {
  auto* start = new (std::nothrow) ThreadStart{body, argument};
  auto* thread = new (std::nothrow) Thread{};
  if (start == nullptr || thread == nullptr) {
    delete start;
    delete thread;
    return nullptr;
  }
  pthread_attr_t attributes;
  bool created = false;
  if (pthread_attr_init(&attributes) == 0) {
    if (pthread_attr_setstacksize(&attributes, stack_size) == 0) {
      created = pthread_create(&thread->id, &attributes, thread_trampoline, start) == 0;
    }
    pthread_attr_destroy(&attributes);
  }
  if (!created) {
    delete start;
    delete thread;
    return nullptr;
  }
  return thread;
}

bool join_thread(Thread* thread) {
  bool joined = pthread_join(thread->id, nullptr) == 0;
  delete thread;
  return joined;
}

void detach_thread(Thread* thread) {
  pthread_detach(thread->id);
  delete thread;
}

void sleep_ms(std::uint32_t milliseconds) {
  timespec remaining{static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

// Linux sleeps with high-resolution timers whatever the process asks for.
void raise_timer_resolution() {}
void restore_timer_resolution() {}

void Lock::lock() noexcept { pthread_mutex_lock(&state_); }
void Lock::unlock() noexcept { pthread_mutex_unlock(&state_); }
bool Lock::try_lock() noexcept { return pthread_mutex_trylock(&state_) == 0; }

void Condition::wait(Lock& lock) noexcept { pthread_cond_wait(&state_, &lock.state_); }
void Condition::wait_for(Lock& lock, std::uint32_t milliseconds) noexcept {
  // The monotonic clock, so that a change of the wall clock neither ends a wait
  // early nor stretches it.
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += static_cast<time_t>(milliseconds / 1000);
  until.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  pthread_cond_clockwait(&state_, &lock.state_, CLOCK_MONOTONIC, &until);
}
void Condition::notify_all() noexcept { pthread_cond_broadcast(&state_); }

// ---- profile reader -------------------------------------------------------
// The rules of GetPrivateProfileIntA as Wine applies them: a file that starts with
// a UTF-16 byte-order mark (either order) is UTF-16, one with the UTF-8 mark is
// UTF-8, anything else is taken byte for byte; lines end at CR or LF; blanks are
// space, tab, vertical tab, form feed and Ctrl-Z; a section name runs from "[" to
// the last "]" of its line; names compare without regard to ASCII case; only the
// first matching section and key count; the value is trimmed and stripped of one
// pair of quotes, at most 29 characters of it are read, then parsed as
// RtlCharToInteger does with base 0 (sign, then an optional 0x / 0o / 0b prefix,
// digits up to the first other character, wrapping modulo 2^32). An empty value
// gives the default; a value that is not a number gives 0.
//
// Only a regular file of at most PROFILE_FILE_LIMIT bytes is read: a FIFO would
// block the host's first poll, a device like /dev/zero would never end.

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\x1A'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// UTF-16 text after its byte-order mark, as UTF-8. A lone surrogate becomes
// U+FFFD; an odd final byte is dropped.
std::string utf8_from_utf16(std::string_view bytes, bool big_endian) {
  auto unit = [&](std::size_t i) -> std::uint32_t {
    auto first = static_cast<unsigned char>(bytes[i]), second = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? (first << 8u) | second : (second << 8u) | first;
  };
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    std::uint32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

// The file's text with its byte-order mark taken off, UTF-16 turned into UTF-8.
std::string text_of(std::string bytes) {
  std::string_view view = bytes;
  if (view.starts_with("\xFF\xFE")) return utf8_from_utf16(view.substr(2), false);
  if (view.starts_with("\xFE\xFF")) return utf8_from_utf16(view.substr(2), true);
  if (view.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
  return bytes;
}

// The whole of a regular file of at most PROFILE_FILE_LIMIT bytes; nothing for
// anything else or on a read error.
std::optional<std::string> read_regular_file(const char* path) {
  struct stat info {};
  // Never opened unless it is a regular file: opening a FIFO waits for a writer,
  // opening a device may do anything.
  if (::stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // O_NONBLOCK in case the path names something else by now; fstat checks again.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> contents;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<std::uintmax_t>(info.st_size) <= PROFILE_FILE_LIMIT) {
    // Read to the end, however the file grew since fstat, but never past the limit.
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char chunk[16384];
    bool ok = true;
    for (;;) {
      ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ok = got == 0;
        break;
      }
      if (bytes.size() + static_cast<std::size_t>(got) > PROFILE_FILE_LIMIT) {
        ok = false;
        break;
      }
      bytes.append(chunk, static_cast<std::size_t>(got));
    }
    if (ok) contents = std::move(bytes);
  }
  ::close(fd);
  return contents;
}

// The value of `key` in the first section named `section`, if the key is there.
std::optional<std::string> find_value(std::string_view file, std::string_view section, std::string_view key) {
  bool in_section = false;
  while (!file.empty()) {
    std::size_t end = file.find_first_of("\r\n");
    std::string_view line = trim(file.substr(0, end));
    file.remove_prefix(end == std::string_view::npos ? file.size() : end + 1);

    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      std::size_t close = line.rfind(']');
      if (close == std::string_view::npos) continue;
      if (in_section) return std::nullopt;  // the first matching section has ended
      in_section = equal_ignoring_case(trim(line.substr(1, close - 1)), section);
      continue;
    }
    if (!in_section) continue;
    std::size_t equals = line.find('=');
    if (!equal_ignoring_case(trim(line.substr(0, equals)), key)) continue;
    if (equals == std::string_view::npos) return std::string();
    return std::string(trim(line.substr(equals + 1)));
  }
  return std::nullopt;
}

// Whether the file has a section named `section`, found as find_value finds one.
bool has_section(std::string_view file, std::string_view section) {
  while (!file.empty()) {
    std::size_t end = file.find_first_of("\r\n");
    std::string_view line = trim(file.substr(0, end));
    file.remove_prefix(end == std::string_view::npos ? file.size() : end + 1);
    if (line.empty() || line.front() != '[') continue;
    std::size_t close = line.rfind(']');
    if (close != std::string_view::npos && equal_ignoring_case(trim(line.substr(1, close - 1)), section)) return true;
  }
  return false;
}

std::uint32_t parse_integer(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && static_cast<unsigned char>(text[at]) <= ' ') ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  std::uint32_t base = 10;
  if (at + 1 < text.size() && text[at] == '0') {
    switch (text[at + 1]) {
      case 'x': base = 16; break;
      case 'o': base = 8; break;
      case 'b': base = 2; break;
      default: break;
    }
    if (base != 10) at += 2;
  }
  std::uint32_t number = 0;
  for (; at < text.size(); ++at) {
    char c = text[at];
    std::uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      break;
    }
    if (digit >= base) break;
    number = number * base + digit;
  }
  return negative ? 0u - number : number;
}

}  // namespace

namespace {

// The file's text, by the rules above.
std::optional<std::string> read_profile(const char* file) {
  // The host names its file with a Windows relative path (".\\segatools.ini").
  std::string path(file);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  std::optional<std::string> bytes = read_regular_file(path.c_str());
  if (!bytes) return std::nullopt;
  return text_of(std::move(*bytes));
}

std::optional<std::string> read_profile_value(const char* section, const char* key, const char* file) {
  std::optional<std::string> text = read_profile(file);
  if (!text) return std::nullopt;
  return find_value(*text, section, key);
}

}  // namespace

std::uint32_t read_profile_int(const char* section, const char* key, std::int32_t default_value,
                               const char* file) noexcept {
  std::optional<std::string> value;
  // Called from the host's polls: no memory for the file means the defaults.
  try {
    value = read_profile_value(section, key, file);
  } catch (...) {
    return static_cast<std::uint32_t>(default_value);
  }
  if (!value) return static_cast<std::uint32_t>(default_value);
  std::string_view text = *value;
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
    text = text.substr(1, text.size() - 2);
  }
  // Windows reads the value into a buffer of 30 characters.
  text = text.substr(0, 29);
  if (text.empty()) return static_cast<std::uint32_t>(default_value);
  return parse_integer(text);
}

bool profile_has_section(const char* section, const char* file) noexcept {
  try {
    std::optional<std::string> text = read_profile(file);
    return text && has_section(*text, section);
  } catch (...) {
    return false;
  }
}

}  // namespace lumenport::platform

// ---- waiting for another thread's word, or a deadline ------------------------
#include <linux/futex.h>
#include <sys/syscall.h>

namespace lumenport::platform {

namespace {

timespec timespec_of(std::uint64_t ns) {
  return timespec{static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
}

}  // namespace

std::uint64_t monotonic_ns() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "a futex is the word itself");

void wait_for_word_change(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                          std::uint64_t deadline_ns) noexcept {
  // FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC, so a wait that
  // starts late still ends at the deadline. The kernel compares the word under
  // its own lock: a change and wake between the caller's load and this call
  // makes it return at once rather than sleep through them.
  const timespec until = timespec_of(deadline_ns);
  syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(&word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected,
          &until, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void wake_word_waiter(std::atomic<std::uint32_t>& word) noexcept {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr, nullptr, 0);
}

void sleep_until_ns(std::uint64_t deadline_ns) noexcept {
  const timespec until = timespec_of(deadline_ns);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

}  // namespace lumenport::platform

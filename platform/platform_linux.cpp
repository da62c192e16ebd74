// The Linux side of the OS layer: the environment, the standard streams,
// threads and their priority, locks, sleeping, and waiting on a word (a futex).
// What Windows offers and Linux has no call for (key state, profile files,
// debugger output) is in windows_stand_in.cpp.
#include "platform.hpp"
#include "platform_os.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

namespace lumenport::platform {

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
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

Thread* os::start_thread(ThreadBody body, void* argument, std::size_t stack_size) {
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

namespace {

// struct sched_attr as the kernel takes it (its first version, 48 bytes).
// <linux/sched/types.h> has it, but clashes with <sched.h>, and glibc 2.36 has no
// sched_setattr: the system call is made raw.
struct SchedulingAttributes {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;
  std::uint64_t deadline;
  std::uint64_t period;
};
static_assert(sizeof(SchedulingAttributes) == 48, "the kernel's SCHED_ATTR_SIZE_VER0");
// SCHED_FLAG_RESET_ON_FORK of <linux/sched.h>.
constexpr std::uint64_t RESET_ON_FORK_FLAG = 0x01;

// The calling thread at `nice` under `policy` (SCHED_OTHER or SCHED_BATCH), with
// the reset-on-fork flag, in one call: a child process, and a thread this one
// starts, begin at nice 0 again when this value is negative. Refused as a whole,
// it changes nothing.
bool set_nice_resetting_on_fork(int policy, int nice) {
  SchedulingAttributes attributes{};
  attributes.size = sizeof attributes;
  attributes.policy = static_cast<std::uint32_t>(policy);
  attributes.flags = RESET_ON_FORK_FLAG;
  attributes.nice = nice;
  return syscall(SYS_sched_setattr, 0, &attributes, 0u) == 0;
}

// How the calling thread was raised, and what it had before its first raise.
enum class Raise : std::uint8_t { None, RealTime, Nice };
struct ThreadPriority {
  bool before_known = false;
  int policy = SCHED_OTHER;  // without the reset-on-fork flag
  sched_param parameter{};
  int nice = 0;
  Raise raised = Raise::None;
};
thread_local ThreadPriority this_thread_priority;

}  // namespace

void os::raise_thread_priority() noexcept {
  ThreadPriority& state = this_thread_priority;
  const id_t self = static_cast<id_t>(gettid());
  if (!state.before_known) {
    const int policy = sched_getscheduler(0);
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, self);
    if (policy < 0 || errno != 0 || sched_getparam(0, &state.parameter) != 0) return;
    state.policy = policy & ~SCHED_RESET_ON_FORK;
    state.nice = nice;
    state.before_known = true;
  }
  if (state.raised != Raise::None) return;

  // The lowest real-time priority runs ahead of every normal thread and behind
  // every real-time one the system has (interrupt threads, audio servers). Each
  // pass of the slider and input threads ends in a system wait, so it cannot
  // hold a core; the slider thread's callback has a budget (slider_budget.hpp).
  // sched_setscheduler on 0 sets the calling thread alone.
  sched_param real_time{};
  real_time.sched_priority = sched_get_priority_min(SCHED_FIFO);
  if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &real_time) == 0) {
    state.raised = Raise::RealTime;
    return;
  }

  // A nice value is the calling thread's alone. With CAP_SYS_NICE any value may
  // be used; without it, none below 20 - RLIMIT_NICE, and never one below the
  // thread's own unless the limit allows.
  const int fair = state.policy == SCHED_BATCH ? SCHED_BATCH : SCHED_OTHER;
  if (set_nice_resetting_on_fork(fair, -20)) {
    state.raised = Raise::Nice;
    return;
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NICE, &limit) != 0) return;
  const int lowest =
      limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 40 ? -20 : 20 - static_cast<int>(limit.rlim_cur);
  if (lowest >= state.nice) return;
  if (set_nice_resetting_on_fork(fair, lowest)) state.raised = Raise::Nice;
}

bool os::lower_thread_priority() noexcept {
  ThreadPriority& state = this_thread_priority;
  bool lowered = false;
  switch (state.raised) {
    case Raise::None:
      return false;
    case Raise::RealTime: {
      // The policy it had, at the nice value it kept meanwhile. The flag stays:
      // without CAP_SYS_NICE the kernel refuses to clear it.
      sched_param before = state.parameter;
      lowered = sched_setscheduler(0, state.policy | SCHED_RESET_ON_FORK, &before) == 0;
      break;
    }
    case Raise::Nice:
      // A higher nice value is always allowed; the flag stays as it is.
      lowered = setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), state.nice) == 0;
      break;
  }
  if (lowered) state.raised = Raise::None;
  return lowered;
}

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

void os::sleep_ms(std::uint32_t milliseconds) {
  timespec remaining{static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

// Linux sleeps with high-resolution timers whatever the process asks for.
void os::raise_timer_resolution() {}
void os::restore_timer_resolution() {}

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

bool word_wake_ends_waits() noexcept { return true; }

void tighten_timed_waits() noexcept { prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL); }

void sleep_until_ns(std::uint64_t deadline_ns) noexcept {
  const timespec until = timespec_of(deadline_ns);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

}  // namespace lumenport::platform

// Which of the library's threads ask the platform for a raised priority, and what
// the system gives them. The platform seam's hooks (platform_testing.hpp) tag
// every thread the library starts, by what it runs: the input thread, the log
// writer (by its stack size) or a slider thread. They count each ask, and each
// lowering, on the thread that makes it, and pass it on to the system while
// reach_system is set, or refuse it. A test installs HOOKS before the library
// starts a thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "log/writer_thread.hpp"
#include "platform.hpp"
#include "platform_testing.hpp"
#include "worker_threads.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <ostream>
#include <thread>
#endif

namespace lumenport::testkit::priority {

enum Kind : int { HostThread = 0, InputThread, SliderThread, WriterThread, KINDS };

// Whether an ask reaches the system (otherwise it is refused, as by a system
// that does not let the process raise a thread).
inline std::atomic<bool> reach_system{false};
// Asks made so far, and lowerings, by the kind of thread that made them.
inline std::atomic<int> asks[KINDS];
inline std::atomic<int> lowers[KINDS];
// The kind of the calling thread, and the asks and lowerings it made.
inline thread_local Kind this_kind = HostThread;
inline thread_local int asks_here = 0;
inline thread_local int lowers_here = 0;

inline void reset() {
  for (std::atomic<int>& count : asks) count = 0;
  for (std::atomic<int>& count : lowers) count = 0;
}

struct TaggedStart {
  platform::ThreadBody body;
  void* argument;
  Kind kind;
};

#if !defined(_WIN32)
// The thread id of the latest thread of each kind the library started; 0 none.
inline std::atomic<pid_t> latest_thread[KINDS];
#endif

inline void tagged_body(void* raw) {
  const std::unique_ptr<TaggedStart> start(static_cast<TaggedStart*>(raw));
  this_kind = start->kind;
#if !defined(_WIN32)
  latest_thread[start->kind] = gettid();
#endif
  start->body(start->argument);
}

inline platform::Thread* start_tagged(platform::ThreadBody body, void* argument, std::size_t stack_size,
                                      platform::seam::StartThread start) {
  const Kind kind = body == &input_thread_body                      ? InputThread
                    : stack_size == log::LineQueue::WRITER_STACK_SIZE ? WriterThread
                                                                      : SliderThread;
  auto* tagged = new TaggedStart{body, argument, kind};
  platform::Thread* thread = start(tagged_body, tagged, stack_size);
  if (thread == nullptr) delete tagged;
  return thread;
}

inline void ask(platform::seam::RaiseThreadPriority raise) {
  ++asks_here;
  asks[this_kind].fetch_add(1);
  if (reach_system.load()) raise();
}

inline bool lower(platform::seam::LowerThreadPriority system_lower) {
  ++lowers_here;
  lowers[this_kind].fetch_add(1);
  return reach_system.load() && system_lower();
}

inline constexpr platform::seam::Hooks HOOKS{
    .start_thread = start_tagged, .raise_thread_priority = ask, .lower_thread_priority = lower};

#if !defined(_WIN32)
// What the system gives a thread: its policy (without the reset-on-fork flag),
// its real-time priority and its nice value.
struct Scheduling {
  int policy = -1;
  int real_time = -1;
  int nice = 99;
  bool operator==(const Scheduling&) const = default;
};

inline void PrintTo(const Scheduling& scheduling, std::ostream* out) {
  *out << "policy " << scheduling.policy << ", real-time priority " << scheduling.real_time << ", nice "
       << scheduling.nice;
}

inline Scheduling scheduling_of(pid_t thread) {
  Scheduling result;
  result.policy = sched_getscheduler(thread) & ~SCHED_RESET_ON_FORK;
  sched_param parameter{};
  if (sched_getparam(thread, &parameter) == 0) result.real_time = parameter.sched_priority;
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
  if (errno == 0) result.nice = nice;
  return result;
}

inline Scheduling scheduling_here() { return scheduling_of(gettid()); }

// What a raise should give a thread of this process, found by the test's own
// thread asking the system for it directly: the lowest real-time priority where
// the system grants it, else the lowest nice value it grants.
inline Scheduling expected_raise() {
  Scheduling expected;
  std::thread probe([&expected] {
    sched_param real_time{};
    real_time.sched_priority = sched_get_priority_min(SCHED_FIFO);
    if (sched_setscheduler(0, SCHED_FIFO, &real_time) == 0) {
      expected = scheduling_here();
      return;
    }
    const Scheduling normal = scheduling_here();
    for (int nice = -20; nice < normal.nice; ++nice) {
      if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice) == 0) break;
    }
    expected = scheduling_here();
  });
  probe.join();
  return expected;
}

// Sets the limits of this process for a thread without CAP_SYS_NICE: the highest
// real-time priority it may take (RLIMIT_RTPRIO) and its nice ceiling
// (RLIMIT_NICE: no nice value below 20 minus the limit). False when the process
// may not (a limit above its hard limit needs CAP_SYS_RESOURCE).
inline bool set_raise_limits(rlim_t real_time_limit, rlim_t nice_limit) {
  const rlimit real_time{real_time_limit, real_time_limit}, nice{nice_limit, nice_limit};
  return setrlimit(RLIMIT_RTPRIO, &real_time) == 0 && setrlimit(RLIMIT_NICE, &nice) == 0;
}

// Has the kernel refuse every real-time policy to every thread of this process
// from now on (sched_setscheduler with SCHED_FIFO or SCHED_RR fails with EPERM,
// as for a user without CAP_SYS_NICE or RLIMIT_RTPRIO), while a lower nice value
// stays allowed where it was: a seccomp filter, which needs no privilege, and
// which no thread can lift. The test's process makes only native system calls.
inline bool refuse_real_time() {
  constexpr std::uint32_t policy_low_word = offsetof(seccomp_data, args) + sizeof(std::uint64_t);
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sched_setscheduler, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, policy_low_word),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, ~static_cast<std::uint32_t>(SCHED_RESET_ON_FORK)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SCHED_FIFO, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SCHED_RR, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

// Takes CAP_SYS_NICE from this process, for every thread it starts from now on.
inline bool drop_sys_nice() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
  return syscall(SYS_capset, &header, data) == 0;
}
#endif

}  // namespace lumenport::testkit::priority

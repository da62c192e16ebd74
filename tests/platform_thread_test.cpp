// The threads the platform layer starts for the library. Natively they take
// none of the process's asynchronous signals, which belong to the host's
// threads and handlers; faults still reach the thread that makes them.
#include <gtest/gtest.h>

#include <atomic>

#include "platform.hpp"

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>

namespace {

struct SeenMask {
  sigset_t mask{};
  std::atomic<bool> read{false};
};

void read_mask(void* raw) {
  auto* seen = static_cast<SeenMask*>(raw);
  pthread_sigmask(SIG_BLOCK, nullptr, &seen->mask);
  seen->read = true;
}

TEST(PlatformThread, TakesNoAsynchronousSignalButEveryFault) {
  // The creator's own mask is what a new thread would inherit: here nothing is
  // blocked, and afterwards it is as it was.
  sigset_t none;
  sigemptyset(&none);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &none, nullptr), 0);

  SeenMask seen;
  lumenport::platform::Thread* thread = lumenport::platform::start_thread(read_mask, &seen, 64 * 1024);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(lumenport::platform::join_thread(thread));
  ASSERT_TRUE(seen.read);

  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGWINCH, SIGUSR1, SIGALRM}) {
    EXPECT_EQ(sigismember(&seen.mask, signal), 1) << signal;
  }
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) {
    EXPECT_EQ(sigismember(&seen.mask, fault), 0) << fault;
  }

  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &after), 0);
  EXPECT_EQ(sigismember(&after, SIGINT), 0);
  EXPECT_EQ(sigismember(&after, SIGTERM), 0);
}

}  // namespace
#endif

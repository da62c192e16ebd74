// The one slider thread of the process: the lock that host threads' starts and
// stops hold, the thread's join handle, and the flag the thread tests before
// every pass. Every slider thread is created by start and joined by start or
// stop, nowhere else; each raises the timer resolution just before it is created
// and restores it once it has been joined (or at once when it could not be
// created), so at most one raise is outstanding. Constant-initialised and never
// torn down, like IoContext, which holds it.
#pragma once

#include <atomic>

#include "platform.hpp"

namespace lumenport {

class SliderSlot {
 public:
  constexpr SliderSlot() noexcept = default;
  SliderSlot(const SliderSlot&) = delete;
  SliderSlot& operator=(const SliderSlot&) = delete;

  // A host thread's start, never on the slider thread: creates a thread that runs
  // body(argument) while running() holds. Does nothing while another host
  // thread's start or stop holds the lock (it does not wait for it) or a thread
  // runs; a thread whose own pass ended it is joined first and replaced. When no
  // thread can be created, says so and leaves the slot empty.
  void start(platform::ThreadBody body, void* argument);
  // A host thread's stop, never on the slider thread: waits for another host
  // thread's start or stop, then ends the thread and joins it, so no pass comes
  // after this returns. Nothing to do without a thread.
  void stop();
  // A stop on the slider thread itself, which cannot wait for its own end: the
  // loop ends, and the handle stays for the next host thread's start or stop to
  // join. Takes no lock: a host thread's stop may hold it while it waits for this
  // very thread.
  void end_from_inside() noexcept { running_.exchange(false, std::memory_order_acq_rel); }

  // Tested by the thread before every pass.
  bool running() const noexcept { return running_.load(std::memory_order_acquire); }
  // Whether a handle waits in the slot to be joined: from the start that created
  // its thread until the host thread's start or stop that joins it. Takes the lock.
  bool holds_thread();

 private:
  // Held by a host thread's start or stop for the whole call.
  platform::Lock lock_;
  // Read and written only under lock_ (the slider thread never touches it).
  platform::Thread* thread_ = nullptr;
  // Set by a start, cleared by a stop; clear with a handle in thread_ once the
  // thread has been ended from inside, which the next start or stop joins.
  std::atomic<bool> running_{false};
};

}  // namespace lumenport

#include "slider_slot.hpp"

#include <mutex>

#include "logging.hpp"
#include "worker_threads.hpp"

namespace lumenport {

namespace {

// Called with the slot's lock held and running set; null when the thread could
// not be created.
platform::Thread* create_slider_thread(platform::ThreadBody body, void* argument) {
  platform::raise_timer_resolution();
  platform::Thread* thread = platform::start_thread(body, argument, THREAD_STACK_SIZE);
  if (thread == nullptr) platform::restore_timer_resolution();
  return thread;
}

// Called with the slot's lock held and running clear, never on the slider
// thread: the thread makes at most the rest of one pass. The handle is gone
// afterwards even when the wait failed, and so is the thread's raise of the
// resolution.
void join_slider_thread(platform::Thread* thread) {
  if (!platform::join_thread(thread)) LUMENPORT_RECORD(log::Error, "Couldn't join slider input thread");
  platform::restore_timer_resolution();
}

}  // namespace

void SliderSlot::start(platform::ThreadBody body, void* argument) {
  // A running (or early-ended) thread keeps its callback, and so does one that
  // another host thread is starting or stopping right now: that call holds the
  // lock, and this one does not wait for it. A thread ended from inside (running_
  // clear with the handle in the slot) is joined here and replaced. Only a start
  // sets the flag, and only with the lock held, so it stays as seen here.
  std::unique_lock<platform::Lock> held(lock_, std::try_to_lock);
  if (!held.owns_lock() || running_.load(std::memory_order_acquire)) return;
  if (thread_ != nullptr) {
    join_slider_thread(thread_);
    thread_ = nullptr;
  }

  running_.exchange(true, std::memory_order_acq_rel);
  platform::Thread* thread = create_slider_thread(body, argument);
  if (thread == nullptr) {
    running_.exchange(false, std::memory_order_acq_rel);
    LUMENPORT_RECORD(log::Error, "Couldn't start slider input thread");
    return;
  }
  thread_ = thread;
}

void SliderSlot::stop() {
  // Waits out another host thread's start or stop, so that no pass comes after
  // this call returns.
  std::lock_guard<platform::Lock> held(lock_);
  if (thread_ == nullptr) return;

  // The thread tests the flag before every pass, so this waits for at most the
  // rest of one pass; for a thread ended from inside, at most the rest of that pass.
  running_.exchange(false, std::memory_order_acq_rel);
  join_slider_thread(thread_);
  thread_ = nullptr;
}

bool SliderSlot::holds_thread() {
  std::lock_guard<platform::Lock> held(lock_);
  return thread_ != nullptr;
}

}  // namespace lumenport

// chuni_io_slider_start / chuni_io_slider_stop and the slider thread, which hands
// the host's callback the 32 slider cells about once a millisecond.
//
// The slot io_context().slider_thread owns the thread that has to be joined: it
// holds the handle from the start that creates the thread until the host's start
// or stop that joins it, and every thread is created by create_slider_thread and
// joined by join_slider_thread, nowhere else. The host may call stop (or start)
// from inside its callback, on the slider thread itself, which cannot wait for its
// own end: such a stop only ends the loop, and leaves the handle in the slot for
// the next start or stop from a host thread to join.
//
// The loop paces itself with sleep_ms(1), which on Windows sleeps as long as the
// process's timer resolution says, 15.6 ms by default. So the resolution is
// raised to 1 ms for each thread, just before it is created, and restored once it
// has been joined (or at once when it could not be created): with at most one
// slider thread at a time, at most one raise is outstanding.
#include <mutex>

#include "backends/zidozuze_v1_report.hpp"
#include "exports.hpp"
#include "io_context.hpp"
#include "logging.hpp"
#include "platform.hpp"
#include "worker_threads.hpp"

using namespace lumenport;

namespace {

// True on the slider thread, where the host's callback runs.
thread_local bool on_slider_thread = false;

void slider_loop(void* argument) {
  on_slider_thread = true;
  const auto callback = reinterpret_cast<chuni_io_slider_callback_t>(argument);
  IoContext& context = io_context();

  // Read once: a thread started before the block was published ends at once and
  // stays in slider_thread until a stop. A published block stays mapped for the
  // life of the process, so its view may be kept.
  const SharedInputHolder* holder = context.shared_input.load(std::memory_order_acquire);
  if (holder == nullptr) return;
  const std::uint8_t* block = holder->handle.base();
  const std::uint32_t length = holder->handle.length();

  std::uint8_t cells[zidozuze_v1::SLIDER_CELLS];
  while (context.slider_running.load(std::memory_order_acquire)) {
    zidozuze_v1::decode_slider(block, length, cells);
    callback(cells);
    platform::sleep_ms(1);
  }
}

// Called with slider_lock held and slider_running set; null when the
// thread could not be created.
platform::Thread* create_slider_thread(chuni_io_slider_callback_t callback) {
  platform::raise_timer_resolution();
  platform::Thread* thread = platform::start_thread(slider_loop, reinterpret_cast<void*>(callback), THREAD_STACK_SIZE);
  if (thread == nullptr) platform::restore_timer_resolution();
  return thread;
}

// Called with slider_lock held and slider_running clear, never on the slider thread:
// the thread makes at most the rest of one pass. The handle is gone afterwards
// even when the wait failed, and so is the thread's raise of the resolution.
void join_slider_thread(platform::Thread* thread) {
  if (!platform::join_thread(thread)) LUMENPORT_LOG(log::Error, "Couldn't join slider input thread");
  platform::restore_timer_resolution();
}

}  // namespace

void chuni_io_slider_start(chuni_io_slider_callback_t callback) {
  if (callback == nullptr) return;
  // The thread cannot replace itself while the host's call on it lasts, whether
  // it is running or its callback has just stopped it: the start is ignored.
  if (on_slider_thread) return;
  IoContext& context = io_context();

  // A running (or early-ended) thread keeps its callback, and so does one that
  // another host thread is starting or stopping right now: that call holds the
  // lock, and this one does not wait for it. A thread whose own callback stopped
  // it (slider_running clear with the handle in the slot) is joined here and
  // replaced. Only a start sets the flag, and only with the lock held, so it
  // stays as seen here.
  std::unique_lock<platform::Lock> held(context.slider_lock, std::try_to_lock);
  if (!held.owns_lock() || context.slider_running.load(std::memory_order_acquire)) return;
  if (context.slider_thread != nullptr) {
    join_slider_thread(context.slider_thread);
    context.slider_thread = nullptr;
  }

  context.slider_running.exchange(true, std::memory_order_acq_rel);
  platform::Thread* thread = create_slider_thread(callback);
  if (thread == nullptr) {
    context.slider_running.exchange(false, std::memory_order_acq_rel);
    LUMENPORT_LOG(log::Error, "Couldn't start slider input thread");
    return;
  }
  context.slider_thread = thread;
}

void chuni_io_slider_stop(void) {
  IoContext& context = io_context();
  if (on_slider_thread) {
    // From inside the callback: the loop ends after this call, and no call
    // follows. Nothing waits here, neither for the lock nor for the thread: a host
    // thread's stop may hold the lock and be waiting for this very thread.
    context.slider_running.exchange(false, std::memory_order_acq_rel);
    return;
  }

  // Waits out another host thread's start or stop, so that no callback comes after
  // this call returns.
  std::lock_guard<platform::Lock> held(context.slider_lock);
  if (context.slider_thread == nullptr) return;

  // The thread tests the flag before every pass, so this waits for at most the
  // rest of one pass; for a thread its callback stopped, at most the rest of that call.
  context.slider_running.exchange(false, std::memory_order_acq_rel);
  join_slider_thread(context.slider_thread);
  context.slider_thread = nullptr;
}

// chuni_io_slider_start / chuni_io_slider_stop and the slider thread, which hands
// the host's callback the 32 slider cells about once a millisecond.
#include <cstddef>

#include "backends/zidozuze_v1_report.hpp"
#include "exports.hpp"
#include "io_context.hpp"
#include "logging.hpp"
#include "platform.hpp"
#include "worker_threads.hpp"

using namespace lumenport;

namespace {

// Stands in slider_thread while a start or a stop is under way; never a thread.
alignas(std::max_align_t) char slider_busy_marker;
platform::Thread* const SLIDER_BUSY = reinterpret_cast<platform::Thread*>(&slider_busy_marker);

void slider_loop(void* argument) {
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

}  // namespace

void chuni_io_slider_start(chuni_io_slider_callback_t callback) {
  if (callback == nullptr) return;
  IoContext& context = io_context();
  // A running (or early-ended) thread keeps its callback, and so does one that
  // another host thread is starting or stopping right now.
  platform::Thread* expected = nullptr;
  if (!context.slider_thread.compare_exchange_strong(expected, SLIDER_BUSY, std::memory_order_acq_rel)) return;

  context.slider_running.exchange(true, std::memory_order_acq_rel);
  platform::Thread* thread =
      platform::start_thread(slider_loop, reinterpret_cast<void*>(callback), THREAD_STACK_SIZE);
  if (thread == nullptr) {
    context.slider_running.exchange(false, std::memory_order_acq_rel);
    context.slider_thread.store(nullptr, std::memory_order_release);
    LUMENPORT_LOG(log::Error, "Couldn't start slider input thread");
    return;
  }
  context.slider_thread.store(thread, std::memory_order_release);
}

void chuni_io_slider_stop(void) {
  IoContext& context = io_context();
  // Waits out another host thread's start or stop, so that no callback comes after
  // this call returns.
  platform::Thread* thread = context.slider_thread.load(std::memory_order_acquire);
  for (;;) {
    if (thread == nullptr) return;
    if (thread == SLIDER_BUSY) {
      platform::sleep_ms(0);
      thread = context.slider_thread.load(std::memory_order_acquire);
    } else if (context.slider_thread.compare_exchange_weak(thread, SLIDER_BUSY, std::memory_order_acq_rel)) {
      break;
    }
  }

  // The thread tests the flag before every pass, so this waits for at most the
  // rest of one pass. Must not be called from inside the callback.
  context.slider_running.exchange(false, std::memory_order_acq_rel);
  if (!platform::join_thread(thread)) LUMENPORT_LOG(log::Error, "Couldn't join slider input thread");
  context.slider_thread.store(nullptr, std::memory_order_release);
}

// The input thread: the only writer of the shared block. It reads one report
// after another straight into its own mapping of the block.
#include <chrono>

#include "failure_log.hpp"
#include "io_context.hpp"
#include "logging.hpp"
#include "platform.hpp"
#include "shared_input.hpp"
#include "worker_threads.hpp"

namespace lumenport {

namespace {

void read_reports() {
  LUMENPORT_LOG(log::Info, "Input thread started");

  auto block = shared_block::obtain_shared_input(true);
  if (!block) {
    LUMENPORT_LOG(log::Error, with_failure("Could not obtain shared memory for controller input: ", block.error()));
    return;
  }
  std::uint8_t* base = block.value().base();
  const auto length = static_cast<std::int32_t>(block.value().length());

  // Started only after the link was stored, so the cell is full.
  const zidozuze_v1::ControllerLink& link = io_context().device.get();
  constexpr auto read_period = std::chrono::milliseconds(zidozuze_v1::USB_TIMEOUT_MS);
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    auto received = link.read_report(base, length);
    if (received) continue;

    LUMENPORT_LOG(log::Error, with_failure("Failed to read data from controller: ", received.error()));
    // A read that fails at once (an unplugged controller answers NoDevice
    // immediately) would otherwise be retried at once, pinning a core and
    // flooding the log. Wait out the rest of one read period instead, so there
    // are at most 50 attempts and records a second.
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (elapsed < read_period) {
      const auto rest = std::chrono::ceil<std::chrono::milliseconds>(read_period - elapsed);
      platform::sleep_ms(static_cast<std::uint32_t>(rest.count()));
    }
  }
}

}  // namespace

void input_thread_body(void* /*unused*/) {
  // Obtaining the block allocates its texts; without memory the thread ends as
  // it does when the block cannot be had.
  try {
    read_reports();
  } catch (...) {
  }
}

bool start_input_thread() {
  platform::Thread* thread = platform::start_thread(input_thread_body, nullptr, THREAD_STACK_SIZE);
  if (thread == nullptr) return false;
  platform::detach_thread(thread);
  return true;
}

}  // namespace lumenport

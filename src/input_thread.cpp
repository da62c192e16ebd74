// The input thread: the only writer of the shared block. It reads one report
// after another straight into its own mapping of the block.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "failure_text.hpp"
#include "io_context.hpp"
#include "led_output.hpp"
#include "logging.hpp"
#include "platform.hpp"
#include "record_texts.hpp"
#include "shared_input.hpp"
#include "report_signal.hpp"
#include "worker_threads.hpp"

namespace lumenport {

namespace {

using zidozuze_v1::ControllerId;
using zidozuze_v1::ControllerLink;
using zidozuze_v1::SearchPlan;
using zidozuze_v1::UsbError;
// Times are platform::monotonic_ns() readings, as the slider's are.
constexpr std::uint64_t NS_PER_MS = 1000000;
constexpr std::uint64_t READ_PERIOD_NS = zidozuze_v1::USB_TIMEOUT_MS * NS_PER_MS;
// Io and Pipe failures without a good read in between for this long mean a
// controller that is being reset or has stalled for good: it is let go and
// opened afresh, as after an unplug.
constexpr std::uint64_t LASTING_FAILURES_NS = 500 * NS_PER_MS;
// How often a lost controller is looked for in libusb's device list.
constexpr std::uint32_t LOOK_PERIOD_MS = 500;
// A controller that has sent nothing for this long is given up for another
// listed one that can be opened; while none can, another is looked for as often.
constexpr std::uint64_t SILENCE_LIMIT_NS = 2000 * NS_PER_MS;

// The controllers found silent, by plug-in: none of them is taken again while
// another controller is listed, so that two silent ones are not swapped back
// and forth. A replug gives a controller a new address and so a fresh start.
class SilentControllers {
 public:
  void add(const ControllerId& id) {
    if (holds(id)) return;
    // Full: the oldest goes, most likely a controller replugged since.
    if (count_ == CAPACITY) remove_at(0);
    ids_[count_++] = id;
  }
  void remove(const ControllerId& id) {
    for (std::size_t i = 0; i < count_; ++i) {
      if (ids_[i] == id) {
        remove_at(i);
        return;
      }
    }
  }
  bool holds(const ControllerId& id) const {
    for (const ControllerId& held : ids()) {
      if (held == id) return true;
    }
    return false;
  }
  std::span<const ControllerId> ids() const { return {ids_, count_}; }

 private:
  static constexpr std::size_t CAPACITY = 8;
  void remove_at(std::size_t at) {
    for (std::size_t i = at + 1; i < count_; ++i) ids_[i - 1] = ids_[i];
    --count_;
  }

  ControllerId ids_[CAPACITY];
  std::size_t count_ = 0;
};

// What a controller with nothing touched sends: every cell, sensor and button
// of the last report released rather than held.
void clear_block(std::uint8_t* base, std::int32_t length) {
  for (std::int32_t i = 0; i < length; ++i) shared_block::store_byte(base + i, 0);
}

// Gives up the lost controller and waits until it can be opened again, then
// hands its handle to `link`. Host threads go on meanwhile: the polls and the
// slider read the block, which shows nothing touched, and the LED updates find
// the link without a handle and send nothing.
// Controllers found silent are tried only when no other one is listed.
void wait_for_controller(ControllerLink& link, std::uint8_t* base, std::int32_t length,
                         const SilentControllers& silent) {
  // An LED write holds the LEDs' lock for its whole transfer, and so does this,
  // so the handle is closed only between two writes, never under one.
  led_output().let_go(link);
  // Nothing held while it is away.
  clear_block(base, length);
  LUMENPORT_RECORD(log::Error, records::CONNECTION_LOST);

  bool refusal_reported = false;
  for (;;) {
    platform::sleep_ms(LOOK_PERIOD_MS);
    // The port it had first: with two controllers with the same ids, the other
    // one may be another program's.
    SearchPlan plan;
    plan.preferred = &link.port();
    plan.last_resort = silent.ids();
    auto found = ControllerLink::open_listed(io_context().session.usb_context(), plan);
    if (found) {
      led_output().take_over(link, std::move(found).value());
      break;
    }
    const UsbError failure = found.error();
    // Not listed, or listed a moment longer than it is there: still away.
    if (failure == UsbError::DeviceNotFound || failure == UsbError::NoDevice) continue;
    if (!refusal_reported) {
      LUMENPORT_RECORD(log::Error, failure_message("Could not reconnect controller: ", failure));
      refusal_reported = true;
    }
  }
  LUMENPORT_RECORD(log::Info, records::RECONNECTED);
}

// Clears the LED endpoint's halt once an update has found it halted, so that
// the next update goes out. Here rather than on the host's thread: the clear is
// a control request the system may hold for a long while, and an LED update
// holds the LEDs' lock, which the reconnect takes too. The handle is this thread's to
// change, so the clear needs no lock; updates meanwhile fail as they did.
class LedHaltClearing {
 public:
  void run_if_asked(const ControllerLink& link) {
    if (led_output().take_halt()) clear(link);
  }

 private:
  void clear(const ControllerLink& link) {
    auto cleared = link.clear_led_halt();
    if (cleared) {
      failure_reported_ = false;
      return;
    }
    // A controller being unplugged fails here too; the reads notice that.
    if (cleared.error() == UsbError::NoDevice || failure_reported_) return;
    failure_reported_ = true;
    LUMENPORT_RECORD(log::Error, failure_message("Could not clear the halt of the LED endpoint: ", cleared.error()));
  }

  // One record until a clear succeeds: every failed update asks again.
  bool failure_reported_ = false;
};

// Gives up `link`'s controller, found silent, for another listed one that
// opens, if there is one: neither it nor any other found silent is tried. The
// block is cleared, as the silent one's last report is nobody's now. False,
// with nothing changed, when none could be had.
bool switch_from_silent(ControllerLink& link, std::uint8_t* base, std::int32_t length,
                        const SilentControllers& silent) {
  SearchPlan plan;
  plan.skipped = silent.ids();  // the held one among them
  auto found = ControllerLink::open_listed(io_context().session.usb_context(), plan);
  if (!found) return false;
  const ControllerId left = link.id();
  led_output().take_over(link, std::move(found).value());
  clear_block(base, length);
  LUMENPORT_RECORD(log::Error, std::string(records::SWITCHED_FROM_SILENT) + "the one at " +
                                   zidozuze_v1::port_text(left.port) + " was left for the one at " +
                                   zidozuze_v1::port_text(link.port()));
  return true;
}

void read_reports() {
  LUMENPORT_RECORD(log::Info, "Input thread started");

  // The block's owner: this mapping goes, and the block is retired, when the
  // thread ends. The host's polls read their own (chuni_io_jvs_init).
  auto block = shared_block::obtain_shared_input(shared_block::Ownership::Owned);
  if (!block) {
    LUMENPORT_RECORD(log::Error,
                     failure_message("Could not obtain shared memory for controller input: ", block.error()));
    return;
  }
  std::uint8_t* base = block.value().base();
  const auto length = static_cast<std::int32_t>(block.value().length());

  // Started only after the link was stored, so the session is linked. This thread
  // is the only one that changes the link's handle, so its reads need no lock.
  ControllerLink& link = io_context().session.link();
  // Since when the reads have failed with Io or Pipe only, while `failing`; any
  // other result ends the run. (Not a std::optional: GCC 12 takes its value for
  // uninitialised in this loop.)
  bool failing = false;
  std::uint64_t failing_since = 0;
  // The last report of the held controller, or when it was taken; whether it
  // is among `silent`, and when to look for another one next while it is.
  SilentControllers silent;
  std::uint64_t heard_at = platform::monotonic_ns();
  bool held_silent = false;
  std::uint64_t next_look = 0;
  auto taken = [&] {
    heard_at = platform::monotonic_ns();
    held_silent = silent.holds(link.id());
    next_look = 0;
  };
  LedHaltClearing led_halt;
  for (;;) {
    // Between two reads, never between a report and its signal.
    led_halt.run_if_asked(link);
    const std::uint64_t started = platform::monotonic_ns();
    auto received = link.read_report(base, length);
    if (received) {
      report_signal.raise();
      failing = false;
      heard_at = started;
      if (held_silent) {
        silent.remove(link.id());
        held_silent = false;
      }
      continue;
    }

    const UsbError error = received.error();
    LUMENPORT_RECORD(log::Error, failure_message(records::READ_FAILED, error));
    if (error == UsbError::Io || error == UsbError::Pipe) {
      if (!failing) failing_since = started;
      failing = true;
    } else {
      failing = false;
    }
    if (error == UsbError::NoDevice || (failing && platform::monotonic_ns() - failing_since >= LASTING_FAILURES_NS)) {
      failing = false;
      wait_for_controller(link, base, length, silent);
      taken();
      continue;
    }

    // Silent for long: another listed controller may be the one that is used.
    // With none to take the held one is kept, and its failures go on as before.
    if (const std::uint64_t now = platform::monotonic_ns(); now - heard_at >= SILENCE_LIMIT_NS && now >= next_look) {
      if (!held_silent) silent.add(link.id());
      held_silent = true;
      if (switch_from_silent(link, base, length, silent)) {
        taken();
        continue;
      }
      next_look = now + SILENCE_LIMIT_NS;
    }

    // A read that fails at once would otherwise be retried at once, pinning a
    // core and flooding the log. Wait out the rest of one read period instead,
    // so there are at most 50 attempts and records a second.
    const std::uint64_t elapsed = platform::monotonic_ns() - started;
    if (elapsed < READ_PERIOD_NS) {
      // Rounded up to whole milliseconds, so the wait never ends before the period.
      const std::uint64_t rest_ms = (READ_PERIOD_NS - elapsed + NS_PER_MS - 1) / NS_PER_MS;
      platform::sleep_ms(static_cast<std::uint32_t>(rest_ms));
    }
  }
}

}  // namespace

void input_thread_body(void* /*unused*/) {
  // A report is read, landed and signalled in a few microseconds, then the thread
  // waits in libusb for the next: raised, a host's busy threads cannot hold a
  // report back from the slider thread. Every wait here is a system wait.
  platform::raise_thread_priority();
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

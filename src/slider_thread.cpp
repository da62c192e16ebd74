// chuni_io_slider_start / chuni_io_slider_stop and the slider thread, which hands
// the host's callback the 32 slider cells about once a millisecond.
//
// The slider slot (slider_slot.hpp, io_context().slider) owns the thread that has
// to be joined: it holds the handle from the start that creates the thread until
// the host's start or stop that joins it, and every thread is created and joined
// by the slot, nowhere else. The host may call stop (or start)
// from inside its callback, on the slider thread itself, which cannot wait for its
// own end: such a stop only ends the loop, and leaves the handle in the slot for
// the next start or stop from a host thread to join.
//
// The loop makes a pass as soon as the input thread signals a new report, and
// otherwise on the deadlines of slider_pacing.hpp, never sooner after the
// previous callback than its floor, and never more often on average than its
// credit allows; where no report can end a wait (Windows 7), on the deadlines
// alone (docs/decisions.md says why). Its timed waits on Windows end on ticks of
// the process's timer, 15.6 ms apart by default. So the resolution is raised to 1 ms
// for each thread, just before it is created, and restored once it has been
// joined (or at once when it could not be created): with at most one slider
// thread at a time, at most one raise is outstanding.
//
// The thread runs at a raised priority while the host's callback stays within
// its budget (slider_budget.hpp), and at the priority it started with while the
// callback takes more.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include "backends/zidozuze_v1_report.hpp"
#include "exports.hpp"
#include "io_context.hpp"
#include "logging.hpp"
#include "platform.hpp"
#include "record_texts.hpp"
#include "report_signal.hpp"
#include "shared_input.hpp"
#include "slider_budget.hpp"
#include "slider_pacing.hpp"

using namespace lumenport;

namespace {

using namespace slider_pacing;

// True on the slider thread, where the host's callback runs.
thread_local bool on_slider_thread = false;

// Waits until a report has landed since `seen` and `earliest` has come, or until
// `deadline` (never before `earliest`), or until a stop. True when a report
// ended the wait. Every wait is one system wait to its time, no spin: a pass
// comes as late as the wake-up, but the deadlines stay on their grid.
// Where no report can end a wait (`reports_wake` false: Windows without the
// address wait, whose waits are whole-millisecond sleeps), reports are not
// looked at: the wait is a sleep to `deadline` alone, so the passes stay on the
// 1 ms grid instead of rounding a report's shorter wait up to 2 ms.
bool wait_for_next_pass(const SliderSlot& slot, std::uint32_t seen, std::uint64_t earliest,
                        std::uint64_t deadline, bool reports_wake) {
  while (slot.running()) {
    const std::uint64_t now = platform::monotonic_ns();
    const bool landed = reports_wake && report_signal.landed() != seen;
    const std::uint64_t target = landed ? earliest : std::max(deadline, earliest);
    if (now >= target) return landed;
    if (landed || !reports_wake) {
      platform::sleep_until_ns(target);
    } else {
      report_signal.wait(seen, target);
    }
  }
  return false;
}

// Set once the process has said that a slow callback lowered a slider thread.
constinit std::atomic<bool> slow_callback_told{false};

std::string slow_callback_record(std::uint64_t mean_call_ns) {
  std::string text = records::SLIDER_CALLBACK_SLOW;
  text += std::to_string((mean_call_ns + 500) / 1000);
  text += records::SLIDER_LOWERED;
  return text;
}

// Lowers or raises the thread as the budget says. The first lowering in the
// process is logged once, with the callback's mean time a call; raising again
// is not (it comes only once the callback has been light for seconds).
void follow_budget(CallbackBudget::Change change, const CallbackBudget& budget) {
  if (change == CallbackBudget::Change::Raise) {
    platform::raise_thread_priority();
  } else if (change == CallbackBudget::Change::Lower) {
    // Nothing to undo where the raise was refused: then nothing is said either.
    if (platform::lower_thread_priority() && !slow_callback_told.exchange(true, std::memory_order_relaxed)) {
      LUMENPORT_RECORD(log::Warn, slow_callback_record(budget.lowered_mean_ns()));
    }
  }
}

void slider_loop(void* argument) {
  on_slider_thread = true;
  // Deadline passes come as late as the waits end: no gathering of wake-ups here.
  platform::tighten_timed_waits();
  // Ahead of the host's busy threads of normal priority, which would otherwise
  // hold a pass off for a quantum of theirs. Each pass ends in a system wait and
  // the floor and the credit bound how often passes come; a callback that
  // spins loses the raise to the budget (follow_budget).
  platform::raise_thread_priority();
  const auto callback = reinterpret_cast<chuni_io_slider_callback_t>(argument);
  IoContext& context = io_context();
  const SliderSlot& slot = context.slider;

  // Read once: a thread started before the block was published ends at once and
  // stays in the slot until a stop. A published block stays mapped for the life
  // of the process, so its view may be kept.
  const SharedInputHolder* holder = context.session.shared_input();
  if (holder == nullptr) return;
  const std::uint8_t* block = holder->handle.base();
  const std::uint32_t length = holder->handle.length();

  std::uint8_t cells[zidozuze_v1::SLIDER_CELLS];
  const bool reports_wake = platform::word_wake_ends_waits();
  std::uint64_t deadline = platform::monotonic_ns();
  bool by_report = false;
  PassCredit credit;
  CallbackBudget budget;
  while (slot.running()) {
    // Read before the decode: a report that lands during the pass wakes the next one.
    const std::uint32_t seen = report_signal.landed();
    const std::uint64_t pass_at = platform::monotonic_ns();
    credit.spend(pass_at);
    // The input thread writes the block meanwhile: one single-byte load a bit.
    zidozuze_v1::decode_slider([block](std::uint32_t offset) { return shared_block::load_byte(block + offset); },
                               length, cells);
    callback(cells);
    const std::uint64_t returned_at = platform::monotonic_ns();
    // The pass is the callback but for the decode's few tens of nanoseconds. The
    // monotonic clock the pacing reads anyway, on both targets: Windows has no
    // thread CPU clock fit for it (QueryThreadCycleTime counts cycles, and fails
    // under Wine; GetThreadTimes moves in ticks).
    follow_budget(budget.add(pass_at, returned_at), budget);

    if (by_report) {
      deadline = pass_at + AFTER_REPORT_NS;
    } else {
      // On the grid, unless the pass came more than a period late (a thread that
      // was not scheduled): then the grid starts again from now, rather than
      // catching up with a run of passes.
      deadline = deadline + PERIOD_NS > pass_at ? deadline + PERIOD_NS : pass_at + PERIOD_NS;
    }
    const std::uint64_t earliest = std::max(returned_at + FLOOR_NS, credit.next_at());
    by_report = wait_for_next_pass(slot, seen, earliest, deadline, reports_wake);
  }
}

}  // namespace

void chuni_io_slider_start(chuni_io_slider_callback_t callback) {
  if (callback == nullptr) return;
  // The thread cannot replace itself while the host's call on it lasts, whether
  // it is running or its callback has just stopped it: the start is ignored.
  if (on_slider_thread) return;
  io_context().slider.start(slider_loop, reinterpret_cast<void*>(callback));
}

void chuni_io_slider_stop(void) {
  SliderSlot& slot = io_context().slider;
  if (on_slider_thread) {
    // From inside the callback: the loop ends after this call, and no call
    // follows. Nothing waits here, neither for the lock nor for the thread: a host
    // thread's stop may hold the lock and be waiting for this very thread.
    slot.end_from_inside();
    return;
  }
  // Waits out another host thread's start or stop, so that no callback comes
  // after this call returns.
  slot.stop();
}

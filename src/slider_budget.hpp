// The slider thread's budget for the host's callback. The thread runs raised
// (platform::raise_thread_priority), and the callback runs on it: a callback that
// is busy for milliseconds at every call would take a core from the game's
// render and audio threads at that priority. So the thread measures how much of
// each second goes to the callback, goes back to the priority it started with
// as soon as that share passes a bound, and is raised again only once it has
// stayed well under the bound for some seconds in a row, so that a callback
// near the bound does not flip it every second. docs/decisions.md ("The slider's
// raise has a budget") gives the figures these constants come from.
#pragma once

#include <cstdint>

namespace lumenport {

namespace slider_budget {
// The time the share is measured over.
inline constexpr std::uint64_t WINDOW_NS = 1000000000;
// More than this of a window in the callback, and the raise goes at once,
// before the window ends (a quarter of each second; a light callback takes
// well under 1 %).
inline constexpr std::uint64_t BOUND_NS = 250000000;
// A window with at most this much of its time in the callback is well under the
// bound (a fifth of it)...
inline constexpr std::uint64_t QUIET_NS = 50000000;
// ... and after this many such windows in a row the raise comes back.
inline constexpr unsigned QUIET_WINDOWS = 5;
}  // namespace slider_budget

class CallbackBudget {
 public:
  enum class Change : std::uint8_t { None, Lower, Raise };

  // One call of the callback, from `called_at` to `returned_at` (monotonic ns,
  // each call's after the one before): whether the thread is to be lowered or
  // raised again now. A call counts in the window in which it returns.
  constexpr Change add(std::uint64_t called_at, std::uint64_t returned_at) noexcept {
    using namespace slider_budget;
    if (!started_) {
      started_ = true;
      window_start_ = called_at;
    }
    busy_ns_ += returned_at > called_at ? returned_at - called_at : 0;
    ++calls_;
    if (!lowered_ && busy_ns_ > BOUND_NS) {
      lowered_ = true;
      lowered_mean_ns_ = busy_ns_ / calls_;
      start_window(returned_at);
      return Change::Lower;
    }
    const std::uint64_t elapsed = returned_at - window_start_;
    if (elapsed < WINDOW_NS) return Change::None;
    // A window that lasted longer (a thread that was not scheduled, a call that
    // took seconds) is judged by its share.
    const bool quiet = busy_ns_ <= QUIET_NS * (elapsed / WINDOW_NS);
    start_window(returned_at);
    if (!lowered_) return Change::None;
    quiet_windows_ = quiet ? quiet_windows_ + 1 : 0;
    if (quiet_windows_ < QUIET_WINDOWS) return Change::None;
    lowered_ = false;
    return Change::Raise;
  }

  // Whether the budget has the thread lowered.
  constexpr bool lowered() const noexcept { return lowered_; }
  // The callback's mean time a call in the window that lowered the thread last.
  constexpr std::uint64_t lowered_mean_ns() const noexcept { return lowered_mean_ns_; }

 private:
  constexpr void start_window(std::uint64_t at) noexcept {
    window_start_ = at;
    busy_ns_ = 0;
    calls_ = 0;
  }

  bool started_ = false;
  bool lowered_ = false;
  unsigned quiet_windows_ = 0;
  std::uint64_t window_start_ = 0;
  std::uint64_t busy_ns_ = 0;
  std::uint64_t calls_ = 0;
  std::uint64_t lowered_mean_ns_ = 0;
};

}  // namespace lumenport

// The machine's own figure for a wake, the reference of the "report landed to
// callback" rows: a thread of ours sleeps in platform::wait_for_word_change,
// the primitive the slider thread waits in (a futex natively, the address wait
// on Windows), and another of ours changes the word and calls
// platform::wake_word_waiter once a millisecond. Each wake runs from the
// waker's stamp, just before it changes the word, to the sleeper's first
// monotonic_ns() after its wait ends: the path from the report signal's raise to
// the slider thread's first instruction, without the library. Both threads ask
// for the priority the library's threads ask for (the benchmark's hook decides
// whether they get it), and the sleeper tightens its timed waits as the slider
// thread does. Header only, for both targets.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform.hpp"

namespace lumenport::bench {

struct WakeFigures {
  std::size_t seen = 0;  // wakes whose sleeper saw its own value of the word
  double p50 = 0, p99 = 0;
};

// The name of the primitive, for the rows.
#if defined(_WIN32)
inline constexpr const char* BARE_WAKE = "bare address-wait wake";
#else
inline constexpr const char* BARE_WAKE = "bare futex wake";
#endif

// `wakes` wakes, 1 ms apart.
inline WakeFigures measure_bare_wake(int wakes) {
  const auto count = static_cast<std::size_t>(wakes);
  std::vector<std::uint64_t> woken_from(count + 1), woke_at(count + 1);
  std::atomic<std::uint32_t> word{0};
  std::atomic<bool> sleeping{false};
  std::thread sleeper([&] {
    platform::raise_thread_priority();
    platform::tighten_timed_waits();
    sleeping.store(true);
    std::uint32_t seen = 0;
    while (seen < count) {
      // A deadline far beyond the next wake: the wait ends by the wake.
      platform::wait_for_word_change(word, seen, platform::monotonic_ns() + 50000000);
      const std::uint64_t now = platform::monotonic_ns();
      const std::uint32_t value = word.load(std::memory_order_acquire);
      if (value == seen) continue;
      // Two wakes in one wait (the sleeper was not scheduled for a millisecond)
      // stamp only the last.
      woke_at[value] = now;
      seen = value;
    }
  });
  std::thread waker([&] {
    platform::raise_thread_priority();
    while (!sleeping.load()) std::this_thread::yield();
    std::uint64_t next = platform::monotonic_ns();
    for (std::uint32_t i = 1; i <= count; ++i) {
      next += 1000000;
      platform::sleep_until_ns(next);
      woken_from[i] = platform::monotonic_ns();
      word.store(i, std::memory_order_seq_cst);
      platform::wake_word_waiter(word);
    }
  });
  waker.join();
  sleeper.join();
  std::vector<double> wake_us;
  wake_us.reserve(count);
  for (std::size_t i = 1; i <= count; ++i) {
    if (woke_at[i] == 0) continue;
    wake_us.push_back(woke_at[i] > woken_from[i] ? static_cast<double>(woke_at[i] - woken_from[i]) / 1000.0 : 0.0);
  }
  WakeFigures figures;
  figures.seen = wake_us.size();
  if (wake_us.empty()) return figures;
  std::sort(wake_us.begin(), wake_us.end());
  const auto at = [&](double p) {
    return wake_us[std::min(wake_us.size() - 1, static_cast<std::size_t>(p * (wake_us.size() - 1) + 0.5))];
  };
  figures.p50 = at(0.5);
  figures.p99 = at(0.99);
  return figures;
}

}  // namespace lumenport::bench

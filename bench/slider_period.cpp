// The slider thread's pace, with a block this program publishes itself (no
// controller needed). Built natively and as a Windows program run under Wine;
// on Windows the callback stamps its calls with QueryPerformanceCounter.
//
// 1. The period: the interval between the host callback's calls over 10 s (1 s
//    with --short), with no reports.
// 2. Report landed to callback: a writer of ours stands in for the input thread
//    of a controller streaming at 1 kHz. It lands a report every millisecond
//    and raises the report signal after each, as the input thread does after a
//    read; one report in three, at random, flips a slider bit. The time runs
//    from just before the raise to the callback's first sight of the flip. Its
//    reference is the bare wake of bare_wake.hpp, measured in the same run:
//    p50 against p50, p99 against p99.
// 3. The rate bound: the writer lands a report every 250 µs (4 kHz); the
//    callbacks a second, and the closest two calls came.
// 4. Natively, in a full run only: parts 1 and 2 again beside busy threads of
//    ours (twice the cores, normal priority), once without the raise of the
//    library's threads (and our writer's) and once with it; each row gives the
//    figure with the raise beside the same figure without. Then, with the raise,
//    the largest gap of a bare thread of ours sleeping 1 ms at a time: the
//    machine's own limit beside that load.
// 5. Natively, in a full run only: the callback's budget. The process on one
//    core, our writer landing a report every 1 ms, a callback busy for 2 ms at
//    every call, and the main thread spinning for 10 s as a game's busy thread
//    would: the main thread's share of the core with the raise beside the same
//    without it, and how soon the slider thread went back to normal priority.
// Parts 1 and 4 also give the light callback's (ours) share of the slider
// thread's time, beside the budget's bound.
//
//   lumenport_slider_period [--short] [--samples FILE]
//
// --samples writes every interval of part 1, in µs, one a line in the order of
// the calls (scripts/bench.sh draws their distribution).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "exports.hpp"
#include "backends/zidozuze_v1_report.hpp"
#include "bare_wake.hpp"
#include "change_watch.hpp"
#include "own_block.hpp"
#include "platform.hpp"
#include "report_signal.hpp"
#include "shared_input.hpp"
#include "slider_budget.hpp"
#include "slider_pacing.hpp"

#if defined(_WIN32)
#include <windows.h>

#include "platform_testing.hpp"
#else
#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include "bench_support.hpp"
#endif

namespace {

using namespace lumenport;

constexpr std::size_t kMaxCalls = 200000;
std::int64_t* stamps = nullptr;  // ticks of each call
std::atomic<std::size_t> calls{0};

std::int64_t ticks() {
#if defined(_WIN32)
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
#else
  return static_cast<std::int64_t>(bench::now_ns());
#endif
}

double ticks_per_us() {
#if defined(_WIN32)
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(frequency.QuadPart) / 1e6;
#else
  return 1000.0;
#endif
}

// The library's threads, and our writer, raise their priority as the shipped
// library's do, except in the short runs, which the test suite makes: its
// threads keep their priority. Natively bench_support.cpp's hook has the switch.
#if defined(_WIN32)
std::atomic<bool> raise_on{true};
void raise_if_on(lumenport::platform::seam::RaiseThreadPriority system_raise) {
  if (raise_on.load()) system_raise();
}
constexpr lumenport::platform::seam::Hooks HOOKS{.raise_thread_priority = raise_if_on};
[[maybe_unused]] const bool hooks_installed = (lumenport::platform::seam::install(&HOOKS), true);
void set_priority_raise(bool on) { raise_on.store(on); }
#else
void set_priority_raise(bool on) { bench::set_priority_raise(on); }
#endif

// The changes of part 2 (at most 3000); the other parts make none, so their
// callbacks stamp nothing.
bench::ChangeWatch changes_seen(3000);

// Ticks spent inside on_slider, from its first clock read to its last.
std::atomic<std::int64_t> callback_ticks{0};

void on_slider(const std::uint8_t* cells) {
  const std::int64_t entered = ticks();
  const std::size_t n = calls.load(std::memory_order_relaxed);
  if (n < kMaxCalls) stamps[n] = entered;
  calls.store(n + 1, std::memory_order_release);
  changes_seen.look(cells);
  callback_ticks.fetch_add(ticks() - entered, std::memory_order_relaxed);
}

void set_bit(std::uint8_t* block, bool touched) {
  shared_block::store_byte(block + bench::CHANGE_OFFSET, touched ? bench::CHANGE_MASK : 0);
}

std::uint8_t* publish_block() {
#if !defined(_WIN32)
  bench::use_private_temporary_directory();
#endif
  return bench::publish_own_block();
}

double percentile(const std::vector<double>& sorted, double p) {
  const std::size_t index = std::min(sorted.size() - 1, static_cast<std::size_t>(p * (sorted.size() - 1) + 0.5));
  return sorted[index];
}

struct PeriodFigures {
  std::size_t calls = 0;
  double median = 0, p99 = 0, max = 0;
  // The callback's share of the time from the first call to the last, in %.
  double callback_share = 0;
  std::vector<double> intervals;  // in the order of the calls
};

// Part 1: the slider started for `seconds` with no reports.
PeriodFigures measure_period(int seconds) {
  PeriodFigures figures;
  calls.store(0);
  callback_ticks.store(0);
  chuni_io_slider_start(on_slider);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  chuni_io_slider_stop();
  figures.calls = std::min(calls.load(std::memory_order_acquire), kMaxCalls);
  if (figures.calls < 3) return figures;
  figures.callback_share = 100.0 * static_cast<double>(callback_ticks.load()) /
                           static_cast<double>(stamps[figures.calls - 1] - stamps[0]);
  const double per_us = ticks_per_us();
  figures.intervals.reserve(figures.calls - 1);
  for (std::size_t i = 1; i < figures.calls; ++i) {
    figures.intervals.push_back(static_cast<double>(stamps[i] - stamps[i - 1]) / per_us);
  }
  std::vector<double> sorted = figures.intervals;
  std::sort(sorted.begin(), sorted.end());
  figures.median = percentile(sorted, 0.5);
  figures.p99 = percentile(sorted, 0.99);
  figures.max = sorted.back();
  return figures;
}

struct LandedFigures {
  std::size_t seen = 0;
  int missed = 0;
  double p50 = 0, p99 = 0;
  // Reports, and those our writer landed more than 250 us after their time: a
  // deadline pass falls before such a report, and the floor then holds it back.
  std::uint64_t written = 0, written_late = 0;
};

// Part 2: `changes` flips through our writer, which stands in for the input
// thread on a thread of its own and asks for the same priority. Each flip's
// landing is stamped by the writer's clock just before it raises the signal.
LandedFigures measure_landed(std::uint8_t* block, int changes) {
  LandedFigures figures;
  calls.store(0);
  chuni_io_slider_start(on_slider);
  std::vector<std::uint64_t> landed_at(static_cast<std::size_t>(changes));
  std::thread writer([&] {
    platform::raise_thread_priority();
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> one_in(0, 2);
    bool touched = false;
    std::uint64_t next = platform::monotonic_ns();
    for (int i = 0; i < changes;) {
      next += 1000000;
      platform::sleep_until_ns(next);
      ++figures.written;
      if (platform::monotonic_ns() > next + 250000) ++figures.written_late;
      const bool flip = one_in(random) == 0;
      if (flip) {
        touched = !touched;
        changes_seen.begin(static_cast<std::size_t>(i), touched);
        set_bit(block, touched);
        landed_at[static_cast<std::size_t>(i)] = platform::monotonic_ns();
      }
      report_signal.raise();
      if (flip) ++i;
    }
  });
  writer.join();
  // The last flips' callbacks may still be on their way.
  platform::sleep_until_ns(platform::monotonic_ns() + 100000000);
  std::vector<double> landed_us;
  landed_us.reserve(static_cast<std::size_t>(changes));
  for (int i = 0; i < changes; ++i) {
    const std::uint64_t seen = changes_seen.seen_at_ns(static_cast<std::size_t>(i)),
                        landed = landed_at[static_cast<std::size_t>(i)];
    if (seen == 0) {
      ++figures.missed;
      continue;
    }
    landed_us.push_back(seen > landed ? static_cast<double>(seen - landed) / 1000.0 : 0.0);
  }
  changes_seen.end();
  chuni_io_slider_stop();
  changes_seen.clear();
  figures.seen = landed_us.size();
  if (!landed_us.empty()) {
    std::sort(landed_us.begin(), landed_us.end());
    figures.p50 = percentile(landed_us, 0.5);
    figures.p99 = percentile(landed_us, 0.99);
  }
  return figures;
}

#if !defined(_WIN32)
// The machine's own limit beside the same load: a bare thread of ours, raised
// and with the timer slack tightened as the slider thread is, sleeping to
// absolute deadlines 1 ms apart for `seconds`. Its largest gap is what the
// scheduler (and, in a virtual machine, the host) gives any thread of that
// priority; the slider's cannot be shorter.
double bare_largest_gap_us(int seconds) {
  double largest_us = 0;
  std::thread sleeper([&] {
    platform::raise_thread_priority();
    platform::tighten_timed_waits();
    const std::uint64_t end = platform::monotonic_ns() + static_cast<std::uint64_t>(seconds) * 1000000000u;
    std::uint64_t next = platform::monotonic_ns(), last = next;
    for (;;) {
      next += 1000000;
      platform::sleep_until_ns(next);
      const std::uint64_t now = platform::monotonic_ns();
      if (now > end) break;
      largest_us = std::max(largest_us, static_cast<double>(now - last) / 1000.0);
      last = now;
    }
  });
  sleeper.join();
  return largest_us;
}

// Part 5: a callback busy for 2 ms at every call, everything on one core.
struct OneCoreFigures {
  double main_share = 0;  // % of the wall time the main thread ran
  std::size_t calls = 0;
  double lowered_after_ms = -1;  // from the start to the first call at normal priority
};

std::atomic<std::uint64_t> heavy_started_ns{0}, first_normal_call_ns{0};

void busy_callback(const std::uint8_t*) {
  const std::uint64_t entered = platform::monotonic_ns();
  calls.fetch_add(1, std::memory_order_relaxed);
  if (first_normal_call_ns.load(std::memory_order_relaxed) == 0 &&
      (sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) == SCHED_OTHER) {
    first_normal_call_ns.store(entered, std::memory_order_relaxed);
  }
  while (platform::monotonic_ns() < entered + 2000000) {
  }
}

// Every thread of the process on the CPUs of `mask`; new threads inherit it.
void set_process_affinity(const cpu_set_t& mask) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return;
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    (void)sched_setaffinity(static_cast<pid_t>(std::atol(task->d_name)), sizeof mask, &mask);
  }
  closedir(tasks);
}

OneCoreFigures measure_one_core(std::uint8_t* block, int seconds) {
  OneCoreFigures figures;
  calls.store(0);
  first_normal_call_ns.store(0);
  std::atomic<bool> writing{true};
  // Our writer stands in for the input thread, as in part 2.
  std::thread writer([&] {
    platform::raise_thread_priority();
    bool touched = false;
    for (std::uint64_t next = platform::monotonic_ns(); writing.load(std::memory_order_relaxed);) {
      next += 1000000;
      platform::sleep_until_ns(next);
      touched = !touched;
      set_bit(block, touched);
      report_signal.raise();
    }
  });
  // Stamped before the slider starts: a raised slider thread may hold the
  // core from its first call.
  const std::uint64_t started = platform::monotonic_ns(), cpu_before = bench::cpu_ns_of_this_thread();
  chuni_io_slider_start(busy_callback);
  const std::uint64_t ends = started + static_cast<std::uint64_t>(seconds) * 1000000000u;
  volatile std::uint64_t sink = 0;
  std::uint64_t now = started;
  while ((now = platform::monotonic_ns()) < ends) sink = sink * 6364136223846793005u + 1;
  figures.main_share = 100.0 * static_cast<double>(bench::cpu_ns_of_this_thread() - cpu_before) /
                       static_cast<double>(now - started);
  chuni_io_slider_stop();
  writing.store(false);
  writer.join();
  figures.calls = calls.load();
  const std::uint64_t lowered = first_normal_call_ns.load();
  if (lowered != 0) figures.lowered_after_ms = static_cast<double>(lowered - started) / 1e6;
  return figures;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  bool short_run = false;
  const char* samples_path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--short") == 0) {
      short_run = true;
    } else if (std::strcmp(argv[i], "--samples") == 0 && i + 1 < argc) {
      samples_path = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--short] [--samples FILE]\n", argv[0]);
      return 2;
    }
  }
#if defined(_WIN32)
  const char* where = "Wine";
#else
  const char* where = "native";
#endif
  stamps = new std::int64_t[kMaxCalls];
  std::uint8_t* block = publish_block();
  set_priority_raise(!short_run);

  const PeriodFigures period = measure_period(short_run ? 1 : 10);
  if (period.calls < 3) {
    std::fprintf(stderr, "slider_period: only %zu callbacks\n", period.calls);
    return 1;
  }
  if (samples_path != nullptr) {
    std::FILE* samples = std::fopen(samples_path, "w");
    if (samples == nullptr) {
      std::fprintf(stderr, "slider_period: cannot write %s\n", samples_path);
      return 1;
    }
    for (double interval : period.intervals) std::fprintf(samples, "%.3f\n", interval);
    std::fclose(samples);
  }
  // The same row format as the native benchmarks (bench_support.cpp).
  std::printf("ROW|slider period, median, %s (%zu calls)|%.4g|us|nominal period|1000|%.3f|-\n", where, period.calls,
              period.median, period.median / 1000);
  std::printf("ROW|slider period, p99, %s|%.4g|us|nominal period|1000|%.3f|-\n", where, period.p99, period.p99 / 1000);
  std::printf("ROW|slider period, max, %s|%.4g|us|nominal period|1000|%.3f|-\n", where, period.max, period.max / 1000);
  const double bound_share = 100.0 * static_cast<double>(slider_budget::BOUND_NS) / slider_budget::WINDOW_NS;
  std::printf("ROW|light callback (ours), share of the slider thread's time, %s|%.3g|%%|callback budget's bound|%.4g|%.4f|-\n",
              where, period.callback_share, bound_share, period.callback_share / bound_share);

  // 2. Report landed to callback, through our writer.
  const LandedFigures landed = measure_landed(block, short_run ? 500 : 3000);
  if (landed.seen == 0) {
    std::fprintf(stderr, "slider_period: no change reached the callback\n");
    return 1;
  }
  const bench::WakeFigures bare = bench::measure_bare_wake(short_run ? 500 : 3000);
  if (bare.seen == 0) {
    std::fprintf(stderr, "slider_period: no bare wake reached the sleeper\n");
    return 1;
  }
  std::printf("ROW|report landed to callback, p50, writer of ours, %s (%zu changes)|%.4g|us|%s, p50 (%zu wakes)|%.4g|%.3f|-\n",
              where, landed.seen, landed.p50, bench::BARE_WAKE, bare.seen, bare.p50, landed.p50 / bare.p50);
  std::printf("ROW|report landed to callback, p99, writer of ours, %s|%.4g|us|%s, p99|%.4g|%.3f|-\n", where,
              landed.p99, bench::BARE_WAKE, bare.p99, landed.p99 / bare.p99);
  // 3. The rate bound: a report every 250 µs.
  const double per_us = ticks_per_us();
  calls.store(0);
  chuni_io_slider_start(on_slider);
  const std::uint64_t writer_started = platform::monotonic_ns();
  const std::uint64_t writer_ends = writer_started + (short_run ? 1 : 5) * std::uint64_t{1000000000};
  std::uint64_t reports = 0;
  {
    bool touched = false;
    for (std::uint64_t next = writer_started; next < writer_ends; next += 250000) {
      platform::sleep_until_ns(next);
      touched = !touched;
      set_bit(block, touched);
      report_signal.raise();
      ++reports;
    }
  }
  const double seconds = static_cast<double>(platform::monotonic_ns() - writer_started) / 1e9;
  chuni_io_slider_stop();
  const std::size_t fast_calls = std::min(calls.load(std::memory_order_acquire), kMaxCalls);
  double closest_us = 1e9;
  for (std::size_t i = 1; i < fast_calls; ++i) {
    closest_us = std::min(closest_us, static_cast<double>(stamps[i] - stamps[i - 1]) / per_us);
  }
  const double bound = 1e9 / static_cast<double>(slider_pacing::CREDIT_NS);
  std::printf("ROW|slider callbacks, writer at %.0f reports/s, %s|%.5g|calls/s|rate bound|%.5g|%.3f|-\n",
              static_cast<double>(reports) / seconds, where, static_cast<double>(fast_calls) / seconds, bound,
              static_cast<double>(fast_calls) / seconds / bound);
  std::printf("ROW|closest two callbacks, writer at 4 kHz, %s|%.4g|us|floor|%.4g|%.3f|-\n", where, closest_us,
              static_cast<double>(slider_pacing::FLOOR_NS) / 1000, closest_us * 1000 / slider_pacing::FLOOR_NS);
  std::printf("ROW|reports our writer landed over 250 us late, %s (of %llu)|%llu|reports|-|-|-|-\n", where,
              static_cast<unsigned long long>(landed.written), static_cast<unsigned long long>(landed.written_late));
  // A flip undone by the next one before any pass: the slider thread was not
  // scheduled for a whole millisecond (a loaded machine).
  std::printf("ROW|flips no callback saw, writer of ours, %s|%d|changes|-|-|-|-\n", where, landed.missed);

#if !defined(_WIN32)
  // 4. Parts 1 and 2 again beside busy threads of ours, without the raise and
  // with it (full runs only).
  if (!short_run) {
    PeriodFigures loaded_period[2];
    LandedFigures loaded_landed[2];
    unsigned busy_count = 0;
    double bare_gap_us = 0;
    for (int raised = 0; raised < 2; ++raised) {
      set_priority_raise(raised == 1);
      bench::BusyThreads busy;
      busy_count = busy.count();
      loaded_period[raised] = measure_period(10);
      loaded_landed[raised] = measure_landed(block, 3000);
      if (raised == 1) bare_gap_us = bare_largest_gap_us(10);
    }
    set_priority_raise(true);
    char load[96];
    std::snprintf(load, sizeof load, "loaded (%u busy threads), raised", busy_count);
    const std::string reference = "same without the raise";
    const PeriodFigures &with = loaded_period[1], &without = loaded_period[0];
    const auto ratio = [](double value, double reference_value) {
      return reference_value > 0 ? value / reference_value : -1.0;
    };
    std::printf("ROW|slider calls in 10 s, %s|%zu|calls|%s|%zu|%.3f|-\n", load, with.calls, reference.c_str(),
                without.calls, ratio(static_cast<double>(with.calls), static_cast<double>(without.calls)));
    bench::print_row(std::string("slider period, median, ") + load, with.median, "us", reference, without.median,
                     ratio(with.median, without.median), -1);
    bench::print_row(std::string("slider period, p99, ") + load, with.p99, "us", reference, without.p99,
                     ratio(with.p99, without.p99), -1);
    bench::print_row(std::string("slider period, largest gap, ") + load, with.max, "us", reference, without.max,
                     ratio(with.max, without.max), -1);
    bench::print_row(std::string("largest gap of a bare 1 ms sleeper of ours, ") + load, bare_gap_us, "us",
                     "slider's largest gap, raised", with.max, ratio(bare_gap_us, with.max), -1);
    const LandedFigures &landed_with = loaded_landed[1], &landed_without = loaded_landed[0];
    bench::print_row(std::string("report landed to callback, p50, writer of ours, ") + load, landed_with.p50, "us",
                     reference, landed_without.p50, ratio(landed_with.p50, landed_without.p50), -1);
    bench::print_row(std::string("report landed to callback, p99, writer of ours, ") + load, landed_with.p99, "us",
                     reference, landed_without.p99, ratio(landed_with.p99, landed_without.p99), -1);
    bench::print_row(std::string("flips no callback saw, ") + load, landed_with.missed, "changes", reference,
                     landed_without.missed, -1, -1);
    bench::print_row(std::string("light callback (ours), share of the slider thread's time, ") + load,
                     with.callback_share, "%", "callback budget's bound", bound_share,
                     ratio(with.callback_share, bound_share), -1);

    // 5. The budget: everything on one core, a callback busy 2 ms a call.
    cpu_set_t original;
    CPU_ZERO(&original);
    if (sched_getaffinity(0, sizeof original, &original) == 0) {
      int core = -1;
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &original)) core = cpu;
      }
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(core, &one);
      set_process_affinity(one);
      OneCoreFigures one_core[2];
      for (int raised = 0; raised < 2; ++raised) {
        set_priority_raise(raised == 1);
        one_core[raised] = measure_one_core(block, 10);
      }
      set_priority_raise(true);
      set_process_affinity(original);
      const char* busy = "callback busy 2 ms a call, one core";
      bench::print_row(std::string("host's main thread, share of the core, ") + busy + ", raised",
                       one_core[1].main_share, "%", reference, one_core[0].main_share,
                       ratio(one_core[1].main_share, one_core[0].main_share), -1);
      std::printf("ROW|slider calls in 10 s, %s, raised|%zu|calls|%s|%zu|%.3f|-\n", busy, one_core[1].calls,
                  reference.c_str(), one_core[0].calls,
                  ratio(static_cast<double>(one_core[1].calls), static_cast<double>(one_core[0].calls)));
      bench::print_row(std::string("slider thread at normal priority after, ") + busy, one_core[1].lowered_after_ms,
                       "ms", "callback budget's window", slider_budget::WINDOW_NS / 1e6,
                       one_core[1].lowered_after_ms >= 0 ? one_core[1].lowered_after_ms * 1e6 / slider_budget::WINDOW_NS
                                                         : -1,
                       -1);
    }
  }
#endif
  return 0;
}

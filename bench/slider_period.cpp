// The slider thread's period: the interval between the host callback's calls,
// over 10 s (1 s with --short), with a block this program publishes itself (no
// controller needed). Built natively and as a Windows program run under Wine;
// on Windows the callback stamps its calls with QueryPerformanceCounter.
//
//   lumenport_slider_period [--short] [--samples FILE]
//
// --samples writes every interval, in µs, one a line in the order of the calls
// (scripts/bench.sh draws their distribution).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "exports.hpp"
#include "own_block.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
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

void on_slider(const std::uint8_t*) {
  const std::size_t n = calls.load(std::memory_order_relaxed);
  if (n < kMaxCalls) stamps[n] = ticks();
  calls.store(n + 1, std::memory_order_release);
}

void publish_block() {
#if !defined(_WIN32)
  bench::use_private_temporary_directory();
#endif
  bench::publish_own_block();
}

double percentile(std::vector<double>& sorted, double p) {
  const std::size_t index = std::min(sorted.size() - 1, static_cast<std::size_t>(p * (sorted.size() - 1) + 0.5));
  return sorted[index];
}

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
  publish_block();

  chuni_io_slider_start(on_slider);
  std::this_thread::sleep_for(std::chrono::seconds(short_run ? 1 : 10));
  chuni_io_slider_stop();

  const std::size_t n = std::min(calls.load(std::memory_order_acquire), kMaxCalls);
  if (n < 3) {
    std::fprintf(stderr, "slider_period: only %zu callbacks\n", n);
    return 1;
  }
  const double per_us = ticks_per_us();
  std::vector<double> intervals;
  intervals.reserve(n - 1);
  for (std::size_t i = 1; i < n; ++i) intervals.push_back(static_cast<double>(stamps[i] - stamps[i - 1]) / per_us);
  if (samples_path != nullptr) {
    std::FILE* samples = std::fopen(samples_path, "w");
    if (samples == nullptr) {
      std::fprintf(stderr, "slider_period: cannot write %s\n", samples_path);
      return 1;
    }
    for (double interval : intervals) std::fprintf(samples, "%.3f\n", interval);
    std::fclose(samples);
  }
  std::sort(intervals.begin(), intervals.end());
  const double median = percentile(intervals, 0.5), p99 = percentile(intervals, 0.99), max = intervals.back();
  // The same row format as the native benchmarks (bench_support.cpp).
  std::printf("ROW|slider period, median, %s (%zu calls)|%.4g|us|nominal period|1000|%.3f|-\n", where, n, median,
              median / 1000);
  std::printf("ROW|slider period, p99, %s|%.4g|us|nominal period|1000|%.3f|-\n", where, p99, p99 / 1000);
  std::printf("ROW|slider period, max, %s|%.4g|us|nominal period|1000|%.3f|-\n", where, max, max / 1000);
  return 0;
}

// The paths through real libusb and the emulated controller, one case per
// process (the emulated controller and the library's state are process-wide):
//
//   umockdev-wrapper lumenport_usb_bench --case leds|input|latency|cpu|replug [--short] [--samples FILE]
//
// leds     chuni_io_slider_set_leds beside libusb_bulk_transfer of the same 240
//          bytes on a handle of our own (Google Benchmark).
// input    reports a second the input thread lands in the block with the
//          controller streaming as fast as it can, beside a bare read loop of ours;
//          then the slider callbacks a second on that stream.
// latency  time from a slider bit's change on the device to the host callback's
//          first sight of it, beside the slider period, split where the report
//          lands in the block and where the input thread's read of it returns;
//          the read's return to the callback beside a bare futex wake of a
//          sleeper of ours (bare_wake.hpp), measured in the same run.
//          A full run (not --short) first measures, beside busy threads of ours,
//          the slider period with no reports and these times, once without the
//          raise of the library's threads and once with it, each in a process
//          of its own.
//          --samples writes each change's four times in µs, one change a line:
//          change to callback, change to block, block to callback, read's return
//          to callback (scripts/bench.sh draws them).
// cpu      CPU time a second of the library's threads with 1000 reports a second
//          and after an unplug, beside the emulator alone and a bare reader; the
//          slider callbacks a second beside the reports a second.
// replug   time from plugging the controller back in to its first report in the
//          block, the plugs falling at random phases of the input thread's looks.
#include <benchmark/benchmark.h>
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "backends/zidozuze_v1.hpp"
#include "backends/zidozuze_v1_report.hpp"
#include "bare_wake.hpp"
#include "bench_support.hpp"
#include "change_watch.hpp"
#include "exports.hpp"
#include "io_context.hpp"
#include "platform.hpp"
#include "report_signal.hpp"
#include "slider_pacing.hpp"
#include "virtual_controller.hpp"

namespace {

using namespace lumenport;
using namespace std::chrono_literals;
using virtual_controller::VirtualController;
using Bytes = std::vector<std::uint8_t>;

bool short_run = false;
const char* samples_path = nullptr;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "usb_bench: %s\n", what);
  std::exit(1);
}

void init_library_or_fail() {
  if (chuni_io_jvs_init() != S_OK_RESULT) fail("chuni_io_jvs_init failed");
}

// A handle of our own on the controller, claimed, in `context`.
libusb_device_handle* open_own_handle(libusb_context* context) {
  libusb_device_handle* handle =
      libusb_open_device_with_vid_pid(context, VirtualController::VENDOR_ID, VirtualController::PRODUCT_ID);
  if (handle == nullptr) fail("libusb_open_device_with_vid_pid found no controller");
  if (libusb_claim_interface(handle, VirtualController::INTERFACE) != 0) fail("claim of our own handle failed");
  return handle;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
  return values[index];
}

// ---------------------------------------------------------------- leds

VirtualController* controller = nullptr;
libusb_device_handle* own_handle = nullptr;
std::uint8_t host_rgb[96];

void BM_slider_set_leds(benchmark::State& state) {
  const std::uint64_t before = bench::allocations_on_this_thread();
  for (auto _ : state) chuni_io_slider_set_leds(host_rgb);
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(bench::allocations_on_this_thread() - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_slider_set_leds)->UseRealTime();

// 240-byte frames sent with plain libusb_bulk_transfer calls on `handle`.
void bare_bulk_transfers(benchmark::State& state, libusb_device_handle* handle) {
  std::uint8_t frame[zidozuze_v1::LED_FRAME_LENGTH] = {0x42, 0x4C};
  for (auto _ : state) {
    int transferred = 0;
    if (libusb_bulk_transfer(handle, zidozuze_v1::LED_ENDPOINT, frame, sizeof frame, &transferred,
                             zidozuze_v1::USB_TIMEOUT_MS) != 0) {
      state.SkipWithError("bulk transfer failed");
      break;
    }
  }
}

void BM_bare_bulk_transfer(benchmark::State& state) {
  const std::uint64_t before = bench::allocations_on_this_thread();
  bare_bulk_transfers(state, own_handle);
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(bench::allocations_on_this_thread() - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_bare_bulk_transfer)->UseRealTime();

// The same bare transfer on the library's handle, whose descriptor also carries
// the input thread's reads: separates the cost of sharing it from the library's.
void BM_bare_bulk_on_library_handle(benchmark::State& state) {
  bare_bulk_transfers(state, io_context().session.link().handle());
}
BENCHMARK(BM_bare_bulk_on_library_handle)->UseRealTime();

class Collector : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    // The medians of the repetitions only.
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median" || run.error_occurred) continue;
      auto allocs = run.counters.find("allocs");
      results.push_back({run.run_name.function_name, run.GetAdjustedRealTime(),
                         allocs != run.counters.end() ? allocs->second.value : -1});
    }
  }
  struct Result {
    std::string name;
    double ns;
    double allocs;
  };
  const Result* find(const std::string& name) const {
    for (const Result& result : results) {
      if (result.name == name) return &result;
    }
    return nullptr;
  }
  std::vector<Result> results;
};

int run_leds(int argc, char** argv) {
  VirtualController device;
  controller = &device;
  device.stream_reports(Bytes(11, 0), 1ms);
  init_library_or_fail();
  chuni_io_led_init();
  // Ours is a second handle on the interface the library holds.
  device.set_kernel_like_ownership(false);
  own_handle = open_own_handle(io_context().session.usb_context());
  for (std::size_t i = 0; i < sizeof host_rgb; ++i) host_rgb[i] = static_cast<std::uint8_t>(i * 3);

  // The emulator's pace drifts: the repetitions of the two benchmarks are
  // interleaved at random and each side's median is taken.
  std::vector<char*> arguments(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char repetitions[] = "--benchmark_repetitions=10";
  static char short_repetitions[] = "--benchmark_repetitions=3";
  static char min_time[] = "--benchmark_min_time=0.2";
  static char short_time[] = "--benchmark_min_time=0.03";
  arguments.push_back(interleave);
  arguments.push_back(short_run ? short_repetitions : repetitions);
  arguments.push_back(short_run ? short_time : min_time);
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  const auto* library = collector.find("BM_slider_set_leds");
  const auto* bare = collector.find("BM_bare_bulk_transfer");
  const auto* shared = collector.find("BM_bare_bulk_on_library_handle");
  if (library == nullptr || bare == nullptr || shared == nullptr) fail("a LED benchmark did not run");
  const double library_rate = 1e9 / library->ns, bare_rate = 1e9 / bare->ns, shared_rate = 1e9 / shared->ns;
  bench::print_row("chuni_io_slider_set_leds", library_rate, "updates/s", "bare libusb_bulk_transfer, 240 B",
                   bare_rate, library_rate / bare_rate, library->allocs);
  bench::print_row("bare transfer on the library's handle", shared_rate, "updates/s",
                   "bare libusb_bulk_transfer, 240 B", bare_rate, shared_rate / bare_rate, -1);
  libusb_release_interface(own_handle, VirtualController::INTERFACE);
  libusb_close(own_handle);
  return 0;
}

// ---------------------------------------------------------------- input

std::atomic<std::uint64_t> callbacks{0};
void count_callback(const std::uint8_t*) { callbacks.fetch_add(1, std::memory_order_relaxed); }

struct CallbackRate {
  double callbacks_per_s;
  double reports_per_s;
};

// Slider callbacks (count_callback) and reports delivered a second, over `window`.
CallbackRate measure_callback_rate(VirtualController& device, std::chrono::milliseconds window) {
  const std::uint64_t calls0 = callbacks.load(), wall0 = bench::now_ns();
  const std::size_t delivered0 = device.reports_delivered();
  std::this_thread::sleep_for(window);
  const double seconds = static_cast<double>(bench::now_ns() - wall0) / 1e9;
  return CallbackRate{static_cast<double>(callbacks.load() - calls0) / seconds,
                      static_cast<double>(device.reports_delivered() - delivered0) / seconds};
}

// The rate through the emulator drifts with the machine's load: each side is
// measured over several windows and the median taken.
template <class Read>
double median_rate(VirtualController& device, int windows, std::chrono::milliseconds window, Read&& read_for) {
  std::vector<double> rates;
  rates.reserve(static_cast<std::size_t>(windows));
  for (int i = 0; i < windows; ++i) {
    const std::size_t before = device.reports_delivered();
    const auto started = std::chrono::steady_clock::now();
    read_for(window);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    rates.push_back(static_cast<double>(device.reports_delivered() - before) / seconds);
  }
  return percentile(rates, 0.5);
}

int run_input() {
  const int windows = short_run ? 3 : 7;
  const auto window = short_run ? 150ms : 1000ms;
  VirtualController device;
  device.stream_reports(Bytes(11, 0), 0us);

  // The bare program first: the library's input thread, once started, never ends.
  double bare_rate = 0, bare_allocs = 0;
  {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) fail("libusb_init failed");
    libusb_device_handle* handle = open_own_handle(context);
    std::uint8_t buffer[shared_block::SHARED_INPUT_SIZE];
    std::size_t reads = 0;
    std::uint64_t allocs = 0;
    bare_rate = median_rate(device, windows, window, [&](std::chrono::milliseconds length) {
      const std::uint64_t allocs_before = bench::allocations_on_this_thread();
      const auto started = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - started < length) {
        int transferred = 0;
        if (libusb_interrupt_transfer(handle, zidozuze_v1::INPUT_ENDPOINT, buffer, sizeof buffer, &transferred,
                                      zidozuze_v1::USB_TIMEOUT_MS) == 0) {
          ++reads;
        }
      }
      allocs += bench::allocations_on_this_thread() - allocs_before;
    });
    bare_allocs = reads > 0 ? static_cast<double>(allocs) / static_cast<double>(reads) : -1;
    libusb_release_interface(handle, VirtualController::INTERFACE);
    libusb_close(handle);
    libusb_exit(context);
  }

  init_library_or_fail();
  if (!device.wait_for_pending_read(2000ms)) fail("the input thread never read");
  std::this_thread::sleep_for(50ms);
  const std::size_t delivered_before = device.reports_delivered();
  const std::uint64_t allocs_before = bench::allocations_of(bench::InputThread);
  const double library_rate =
      median_rate(device, windows, window, [](std::chrono::milliseconds length) { std::this_thread::sleep_for(length); });
  const std::size_t delivered = device.reports_delivered() - delivered_before;
  const double allocs =
      delivered > 0 ? static_cast<double>(bench::allocations_of(bench::InputThread) - allocs_before) / delivered : -1;
  bench::print_row("input thread, reports into the block", library_rate, "reports/s",
                   "bare interrupt-read loop of ours", bare_rate, library_rate / bare_rate, allocs);
  bench::print_row("bare interrupt-read loop (allocs of ours)", bare_rate, "reports/s", "", 0, -1, bare_allocs);

  // The rate bound: as many reports as the emulator can send, the callbacks stay near 1 kHz.
  chuni_io_slider_start(count_callback);
  std::this_thread::sleep_for(100ms);
  const CallbackRate flat_out = measure_callback_rate(device, short_run ? 500ms : 3000ms);
  chuni_io_slider_stop();
  char reports[64];
  std::snprintf(reports, sizeof reports, " (%.0f reports/s)", flat_out.reports_per_s);
  bench::print_row(std::string("slider callbacks, stream flat out") + reports, flat_out.callbacks_per_s, "calls/s",
                   "rate bound", 1e9 / static_cast<double>(slider_pacing::CREDIT_NS),
                   flat_out.callbacks_per_s / (1e9 / static_cast<double>(slider_pacing::CREDIT_NS)), -1);
  return 0;
}

// ---------------------------------------------------------------- latency

// At most 3000 changes.
bench::ChangeWatch changes_seen(3000);

void on_slider(const std::uint8_t* cells) { changes_seen.look(cells); }

// Each change's times in µs: change to callback, change to block, block to
// callback, read's return to callback.
struct ChangeTimes {
  std::vector<double> to_callback, to_block, block_to_callback, returned_to_callback;
  int missed = 0;
};

// `changes` flips of the streamed slider bit, with the slider running on_slider.
ChangeTimes measure_changes(VirtualController& device, int changes) {
  constexpr std::size_t offset = bench::CHANGE_OFFSET;
  constexpr std::uint8_t mask = bench::CHANGE_MASK;
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> phase_us(0, 1500);
  ChangeTimes times;
  for (std::vector<double>* list :
       {&times.to_callback, &times.to_block, &times.block_to_callback, &times.returned_to_callback}) {
    list->reserve(static_cast<std::size_t>(changes));
  }
  // The host side's view of the block, which the input thread writes.
  const std::uint8_t* block = io_context().session.shared_input()->handle.base();
  bool touched = false;
  for (int i = 0; i < changes; ++i) {
    // A random wait first, so that the changes fall at every phase of the stream
    // and of the slider thread.
    std::this_thread::sleep_for(std::chrono::microseconds(phase_us(random)));
    touched = !touched;
    changes_seen.begin(static_cast<std::size_t>(i), touched);
    const std::uint64_t changed_at = bench::now_ns();
    device.set_stream_byte(offset, touched ? mask : 0);
    const std::uint64_t deadline = changed_at + 1000000000u;
    // Spin on the block: when the report landed splits the latency into the input
    // side (emulator, libusb, input thread) and the slider thread's share. The
    // report count is read before each look at the block, so the first count
    // after the one that went with the change's landing is its read's return.
    std::uint32_t landed_count = report_signal.landed();
    while (((shared_block::load_byte(block + offset) & mask) != 0) != touched && bench::now_ns() < deadline) {
      landed_count = report_signal.landed();
    }
    const std::uint64_t landed = bench::now_ns();
    while (report_signal.landed() == landed_count && bench::now_ns() < deadline) {
    }
    const std::uint64_t read_returned = bench::now_ns();
    std::uint64_t seen = 0;
    while ((seen = changes_seen.seen_at_ns(static_cast<std::size_t>(i))) == 0 && bench::now_ns() < deadline) {
      std::this_thread::sleep_for(20us);
    }
    if (seen == 0) {
      ++times.missed;
      continue;
    }
    times.to_callback.push_back(static_cast<double>(seen - changed_at) / 1000.0);
    times.to_block.push_back(static_cast<double>(landed - changed_at) / 1000.0);
    times.block_to_callback.push_back(seen > landed ? static_cast<double>(seen - landed) / 1000.0 : 0.0);
    times.returned_to_callback.push_back(seen > read_returned ? static_cast<double>(seen - read_returned) / 1000.0
                                                              : 0.0);
  }
  changes_seen.end();
  return times;
}

// ---- the loaded variant: the figures beside busy threads of ours, in a process
// of its own for each of "without the raise" and "with it" (the input thread
// asks for its priority once, as it starts).

struct LoadedFigures {
  std::uint64_t calls = 0;
  double median = 0, p99 = 0, max = 0;
  double landed_p50 = 0, landed_p99 = 0, change_p50 = 0, change_p99 = 0;
  int missed = 0;
  bool observer_raised = false;
};

constexpr std::size_t kMaxPeriodCalls = 20000;
std::uint64_t period_stamps[kMaxPeriodCalls];
std::atomic<std::size_t> period_calls{0};

void on_period(const std::uint8_t*) {
  const std::size_t n = period_calls.load(std::memory_order_relaxed);
  if (n < kMaxPeriodCalls) period_stamps[n] = bench::now_ns();
  period_calls.store(n + 1, std::memory_order_release);
}

// The bench's observer spins on the block from the change to its landing and its
// read's return: at a real-time priority above the library's threads (where the
// process may), so that the busy threads of normal priority cannot make its
// stamps late. Each spin ends at the landing, within the read period.
bool raise_observer() {
  sched_param real_time{};
  real_time.sched_priority = sched_get_priority_min(SCHED_FIFO) + 1;
  return sched_setscheduler(0, SCHED_FIFO, &real_time) == 0;
}

LoadedFigures measure_loaded(bool raise) {
  LoadedFigures figures;
  bench::set_priority_raise(raise);
  VirtualController device;
  init_library_or_fail();
  bench::BusyThreads busy;

  // The period with no reports: the controller is there and sends nothing, so
  // each read of the input thread times out.
  chuni_io_slider_start(on_period);
  std::this_thread::sleep_for(10s);
  chuni_io_slider_stop();
  const std::size_t n = std::min(period_calls.load(std::memory_order_acquire), kMaxPeriodCalls);
  figures.calls = n;
  std::vector<double> intervals;
  for (std::size_t i = 1; i < n; ++i) {
    intervals.push_back(static_cast<double>(period_stamps[i] - period_stamps[i - 1]) / 1000.0);
  }
  figures.median = percentile(intervals, 0.5);
  figures.p99 = percentile(intervals, 0.99);
  figures.max = percentile(intervals, 1.0);

  device.stream_reports(Bytes(11, 0), 1ms);
  chuni_io_slider_start(on_slider);
  std::this_thread::sleep_for(50ms);
  figures.observer_raised = raise_observer();
  const ChangeTimes times = measure_changes(device, 3000);
  chuni_io_slider_stop();
  figures.landed_p50 = percentile(times.returned_to_callback, 0.5);
  figures.landed_p99 = percentile(times.returned_to_callback, 0.99);
  figures.change_p50 = percentile(times.to_callback, 0.5);
  figures.change_p99 = percentile(times.to_callback, 0.99);
  figures.missed = times.missed;
  return figures;
}

// Runs measure_loaded in a child process, forked before this one has attached
// the library or started any thread, and hands back what it measured.
bool measure_loaded_in_child(bool raise, LoadedFigures& figures) {
  int channel[2];
  if (pipe(channel) != 0) return false;
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    close(channel[0]);
    bench::use_private_temporary_directory();
    // The reads that time out while no reports come would each log a record.
    setenv("LUMENPORT_LOG", "off", 1);
    on_process_attach();
    const LoadedFigures measured = measure_loaded(raise);
    const bool sent = write(channel[1], &measured, sizeof measured) == static_cast<ssize_t>(sizeof measured);
    std::fflush(stdout);
    std::exit(sent ? 0 : 1);
  }
  close(channel[1]);
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&figures);
  while (got < sizeof figures) {
    const ssize_t part = read(channel[0], bytes + got, sizeof figures - got);
    if (part <= 0) break;
    got += static_cast<std::size_t>(part);
  }
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return got == sizeof figures && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void print_loaded_rows(const LoadedFigures& with, const LoadedFigures& without, unsigned busy_threads) {
  char load[96];
  std::snprintf(load, sizeof load, "loaded (%u busy threads), raised", busy_threads);
  const std::string suffix = std::string(", through the emulator, ") + load;
  const std::string reference = "same without the raise";
  const auto ratio = [](double value, double reference_value) {
    return reference_value > 0 ? value / reference_value : -1.0;
  };
  std::printf("ROW|slider calls in 10 s, no reports%s|%llu|calls|%s|%llu|%.3f|-\n", suffix.c_str(),
              static_cast<unsigned long long>(with.calls), reference.c_str(),
              static_cast<unsigned long long>(without.calls),
              ratio(static_cast<double>(with.calls), static_cast<double>(without.calls)));
  const struct {
    const char* figure;
    double with, without;
  } rows[] = {
      {"slider period, median, no reports", with.median, without.median},
      {"slider period, p99, no reports", with.p99, without.p99},
      {"slider period, largest gap, no reports", with.max, without.max},
      {"change to callback, p50", with.change_p50, without.change_p50},
      {"change to callback, p99", with.change_p99, without.change_p99},
      {"report landed to callback, p50", with.landed_p50, without.landed_p50},
      {"report landed to callback, p99", with.landed_p99, without.landed_p99},
  };
  for (const auto& row : rows) {
    bench::print_row(row.figure + suffix, row.with, "us", reference, row.without, ratio(row.with, row.without), -1);
  }
  bench::print_row("changes no callback saw" + suffix, with.missed, "changes", reference, without.missed, -1, -1);
  std::fflush(stdout);
}

// The loaded variant's two halves, measured before anything else of the process
// (full runs only); printed after the quiet rows.
LoadedFigures loaded_with, loaded_without;

void measure_loaded_halves() {
  if (!measure_loaded_in_child(false, loaded_without) || !measure_loaded_in_child(true, loaded_with)) {
    fail("a loaded run failed");
  }
  if (!loaded_with.observer_raised || !loaded_without.observer_raised) {
    std::fprintf(stderr, "usb_bench: the observer could not be raised: the loaded landings are stamped late\n");
  }
}

int run_latency() {

  const int changes = short_run ? 1000 : 3000;
  VirtualController device;
  device.stream_reports(Bytes(11, 0), 1ms);
  init_library_or_fail();
  chuni_io_slider_start(on_slider);
  std::this_thread::sleep_for(50ms);

  const std::uint64_t slider_allocs_before = bench::allocations_of(bench::SliderThread);
  const ChangeTimes times = measure_changes(device, changes);
  chuni_io_slider_stop();
  const std::vector<double>&latencies_us = times.to_callback, &to_block_us = times.to_block,
                      &block_to_callback_us = times.block_to_callback,
                      &returned_to_callback_us = times.returned_to_callback;
  const int missed = times.missed;
  const double allocs = static_cast<double>(bench::allocations_of(bench::SliderThread) - slider_allocs_before);
  if (samples_path != nullptr) {
    std::FILE* samples = std::fopen(samples_path, "w");
    if (samples == nullptr) fail("cannot write the samples file");
    for (std::size_t i = 0; i < latencies_us.size(); ++i) {
      std::fprintf(samples, "%.3f %.3f %.3f %.3f\n", latencies_us[i], to_block_us[i], block_to_callback_us[i],
                   returned_to_callback_us[i]);
    }
    std::fclose(samples);
  }

  const double p50 = percentile(latencies_us, 0.50), p99 = percentile(latencies_us, 0.99),
               max = percentile(latencies_us, 1.0);
  const std::string samples = " (" + std::to_string(latencies_us.size()) + " changes)";
  bench::print_row("change to callback, p50" + samples, p50, "us", "slider period", 1000, p50 / 1000, allocs);
  bench::print_row("change to callback, p99", p99, "us", "slider period", 1000, p99 / 1000, -1);
  bench::print_row("change to callback, max", max, "us", "slider period", 1000, max / 1000, -1);
  bench::print_row("  of which change to block, p50", percentile(to_block_us, 0.5), "us", "", 0, -1, -1);
  bench::print_row("  of which change to block, p99", percentile(to_block_us, 0.99), "us", "", 0, -1, -1);
  bench::print_row("  of which block to callback, p50", percentile(block_to_callback_us, 0.5), "us",
                   "slider period", 1000, percentile(block_to_callback_us, 0.5) / 1000, -1);
  bench::print_row("  of which block to callback, p99", percentile(block_to_callback_us, 0.99), "us",
                   "slider period", 1000, percentile(block_to_callback_us, 0.99) / 1000, -1);
  // From the input thread's read returning with the change (its signal) to the
  // callback: the library's own share, without the emulator's last round trip.
  const double landed_p50 = percentile(returned_to_callback_us, 0.5),
               landed_p99 = percentile(returned_to_callback_us, 0.99);
  // Its reference: the bare wake of bare_wake.hpp, measured in the same run.
  const bench::WakeFigures bare = bench::measure_bare_wake(changes);
  if (bare.seen == 0) fail("no bare wake reached the sleeper");
  const std::string bare_wake = bench::BARE_WAKE;
  bench::print_row("report landed to callback, p50", landed_p50, "us",
                   bare_wake + ", p50 (" + std::to_string(bare.seen) + " wakes)", bare.p50, landed_p50 / bare.p50, -1);
  bench::print_row("report landed to callback, p99", landed_p99, "us", bare_wake + ", p99", bare.p99,
                   landed_p99 / bare.p99, -1);
  if (!short_run) print_loaded_rows(loaded_with, loaded_without, bench::BusyThreads::count_for_machine());
  if (missed > 0) std::fprintf(stderr, "usb_bench: %d changes never reached the callback\n", missed);
  return missed == 0 ? 0 : 1;
}

// ---------------------------------------------------------------- cpu

struct CpuWindow {
  double process_ms_per_s;
  double input_ms_per_s;
  double slider_ms_per_s;
  double reports_per_s;
  double seconds;
};

CpuWindow measure_cpu(VirtualController& device, std::chrono::milliseconds window) {
  const std::uint64_t wall0 = bench::now_ns(), process0 = bench::cpu_ns_of_process(),
                      input0 = bench::cpu_ns_of(bench::InputThread), slider0 = bench::cpu_ns_of(bench::SliderThread);
  const std::size_t delivered0 = device.reports_delivered();
  std::this_thread::sleep_for(window);
  const double seconds = static_cast<double>(bench::now_ns() - wall0) / 1e9;
  const auto per_second = [&](std::uint64_t ns) { return static_cast<double>(ns) / 1e6 / seconds; };
  return CpuWindow{per_second(bench::cpu_ns_of_process() - process0),
                   per_second(bench::cpu_ns_of(bench::InputThread) - input0),
                   per_second(bench::cpu_ns_of(bench::SliderThread) - slider0),
                   static_cast<double>(device.reports_delivered() - delivered0) / seconds, seconds};
}

int run_cpu() {
  const auto window = short_run ? 500ms : 3000ms;
  VirtualController device;
  device.stream_reports(Bytes(11, 0), 1ms);

  // The emulator with nobody reading.
  const CpuWindow idle = measure_cpu(device, window);

  // A bare reader of ours on its own thread, as the input thread would read, and
  // beside it a slider thread of ours paced as the library's was before it woke
  // on reports: a pass (decode, one callback), then a 1 ms sleep. Together they
  // are what the library's two threads cost with that pace, measured in the same
  // run as the library, so that a change of the machine's state moves both.
  double bare_thread_ms_per_s = 0, bare_process_ms_per_s = 0, bare_reports = 0, sleep_pace_ms_per_s = 0,
         sleep_pace_calls_per_s = 0;
  {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) fail("libusb_init failed");
    libusb_device_handle* handle = open_own_handle(context);
    std::atomic<bool> reading{true};
    std::atomic<std::uint64_t> reader_cpu_ns{0};
    std::thread reader([&] {
      std::uint8_t buffer[shared_block::SHARED_INPUT_SIZE];
      while (reading.load(std::memory_order_relaxed)) {
        int transferred = 0;
        libusb_interrupt_transfer(handle, zidozuze_v1::INPUT_ENDPOINT, buffer, sizeof buffer, &transferred,
                                  zidozuze_v1::USB_TIMEOUT_MS);
        reader_cpu_ns.store(bench::cpu_ns_of_this_thread(), std::memory_order_relaxed);
      }
    });
    std::atomic<std::uint64_t> slider_cpu_ns{0}, slider_calls{0};
    std::thread slider([&] {
      // Its own copy of a report: the reader's buffer is the reader's.
      const std::uint8_t report[shared_block::SHARED_INPUT_SIZE] = {};
      std::uint8_t cells[zidozuze_v1::SLIDER_CELLS];
      while (reading.load(std::memory_order_relaxed)) {
        zidozuze_v1::decode_slider(report, cells);
        count_callback(cells);
        slider_calls.fetch_add(1, std::memory_order_relaxed);
        platform::sleep_ms(1);
        slider_cpu_ns.store(bench::cpu_ns_of_this_thread(), std::memory_order_relaxed);
      }
    });
    std::this_thread::sleep_for(100ms);
    const std::uint64_t reader0 = reader_cpu_ns.load(), slider0 = slider_cpu_ns.load(), calls0 = slider_calls.load();
    const std::uint64_t wall0 = bench::now_ns();
    const CpuWindow window_result = measure_cpu(device, window);
    const double seconds = static_cast<double>(bench::now_ns() - wall0) / 1e9;
    bare_thread_ms_per_s = static_cast<double>(reader_cpu_ns.load() - reader0) / 1e6 / seconds;
    sleep_pace_ms_per_s = static_cast<double>(slider_cpu_ns.load() - slider0) / 1e6 / seconds;
    sleep_pace_calls_per_s = static_cast<double>(slider_calls.load() - calls0) / seconds;
    bare_process_ms_per_s = window_result.process_ms_per_s;
    bare_reports = window_result.reports_per_s;
    reading.store(false);
    reader.join();
    slider.join();
    libusb_release_interface(handle, VirtualController::INTERFACE);
    libusb_close(handle);
    libusb_exit(context);
  }

  init_library_or_fail();
  chuni_io_slider_start(count_callback);
  std::this_thread::sleep_for(100ms);
  const std::uint64_t calls0 = callbacks.load();
  const CpuWindow streaming = measure_cpu(device, window);
  const double callbacks_per_s = static_cast<double>(callbacks.load() - calls0) / streaming.seconds;

  device.unplug();
  std::this_thread::sleep_for(200ms);
  const CpuWindow unplugged = measure_cpu(device, window);
  chuni_io_slider_stop();

  const double library_streaming = streaming.input_ms_per_s + streaming.slider_ms_per_s;
  const double library_unplugged = unplugged.input_ms_per_s + unplugged.slider_ms_per_s;
  char rate[64];
  std::snprintf(rate, sizeof rate, " (%.0f reports/s)", streaming.reports_per_s);
  bench::print_row(std::string("CPU, library threads, streaming") + rate, library_streaming, "ms/s",
                   "bare reader thread of ours (" + std::to_string(static_cast<int>(bare_reports + 0.5)) + " reports/s)",
                   bare_thread_ms_per_s, library_streaming / bare_thread_ms_per_s,
                   -1);
  const double sleep_pace_streaming = bare_thread_ms_per_s + sleep_pace_ms_per_s;
  bench::print_row("CPU, library threads, streaming, beside the 1 ms sleep pace", library_streaming, "ms/s",
                   "bare reader and a slider of ours sleeping 1 ms a pass", sleep_pace_streaming,
                   library_streaming / sleep_pace_streaming, -1);
  bench::print_row("CPU, input thread, streaming", streaming.input_ms_per_s, "ms/s", "", 0, -1, -1);
  char sleep_rate[64];
  std::snprintf(sleep_rate, sizeof sleep_rate, " (%.0f passes/s)", sleep_pace_calls_per_s);
  bench::print_row("CPU, slider thread, streaming", streaming.slider_ms_per_s, "ms/s",
                   std::string("slider of ours sleeping 1 ms a pass") + sleep_rate, sleep_pace_ms_per_s,
                   streaming.slider_ms_per_s / sleep_pace_ms_per_s, -1);
  bench::print_row("slider callbacks, streaming", callbacks_per_s, "calls/s", "reports delivered", streaming.reports_per_s,
                   callbacks_per_s / streaming.reports_per_s, -1);
  bench::print_row("CPU, whole process, streaming", streaming.process_ms_per_s, "ms/s",
                   "whole process, bare reader and slider", bare_process_ms_per_s,
                   streaming.process_ms_per_s / bare_process_ms_per_s, -1);
  bench::print_row("CPU, emulator alone, nobody reading", idle.process_ms_per_s, "ms/s", "", 0, -1,
                   -1);
  bench::print_row("CPU, library threads, after unplug", library_unplugged, "ms/s", "", 0, -1, -1);
  bench::print_row("CPU, input thread, after unplug", unplugged.input_ms_per_s, "ms/s", "", 0, -1, -1);
  bench::print_row("CPU, whole process, after unplug", unplugged.process_ms_per_s, "ms/s", "", 0, -1, -1);
  // What is neither the library's threads nor the main thread (asleep): umockdev's
  // worker serving the ioctls, and libusb's event thread.
  bench::print_row("CPU, rest of the process (emulator, libusb), streaming",
                   streaming.process_ms_per_s - library_streaming, "ms/s", "", 0, -1, -1);
  bench::print_row("CPU, rest of the process (emulator, libusb), after unplug",
                   unplugged.process_ms_per_s - library_unplugged, "ms/s", "", 0, -1, -1);
  return 0;
}

// ---------------------------------------------------------------- replug

// The look period of the input thread while the controller is away.
constexpr double kLookPeriodMs = 500;

int run_replug() {
  const int plugs = short_run ? 4 : 20;
  // Byte 0 tells the streamed report apart from the cleared block.
  Bytes report(11, 0);
  report[0] = 0x5A;
  VirtualController device;
  device.stream_reports(report, 1ms);
  init_library_or_fail();
  const std::uint8_t* block = io_context().session.shared_input()->handle.base();
  const auto block_shows = [&](std::uint8_t value, std::chrono::milliseconds limit) {
    const std::uint64_t deadline = bench::now_ns() + static_cast<std::uint64_t>(limit.count()) * 1000000u;
    while (shared_block::load_byte(block) != value) {
      if (bench::now_ns() > deadline) return false;
      std::this_thread::sleep_for(50us);
    }
    return true;
  };
  if (!block_shows(report[0], 2000ms)) fail("no report before the first unplug");

  std::mt19937 random(12345);
  // The plug falls at every phase of the look period.
  std::uniform_int_distribution<int> phase_ms(0, static_cast<int>(kLookPeriodMs));
  std::vector<double> plug_to_input_ms;
  for (int i = 0; i < plugs; ++i) {
    device.unplug();
    if (!block_shows(0, 2000ms)) fail("the block was not cleared after an unplug");
    std::this_thread::sleep_for(std::chrono::milliseconds(phase_ms(random)));
    const std::uint64_t plugged = bench::now_ns();
    device.plug();
    if (!block_shows(report[0], 5000ms)) fail("no report within 5 s of a plug");
    plug_to_input_ms.push_back(static_cast<double>(bench::now_ns() - plugged) / 1e6);
  }

  const std::string count = " (" + std::to_string(plugs) + " plugs)";
  const double p50 = percentile(plug_to_input_ms, 0.5), max = percentile(plug_to_input_ms, 1.0);
  bench::print_row("plug to first report in the block, p50" + count, p50, "ms", "look period", kLookPeriodMs,
                   p50 / kLookPeriodMs, -1);
  bench::print_row("plug to first report in the block, max", max, "ms", "look period", kLookPeriodMs,
                   max / kLookPeriodMs, -1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string which;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--case") == 0 && i + 1 < argc) {
      which = argv[++i];
    } else if (std::strcmp(argv[i], "--short") == 0) {
      short_run = true;
    } else if (std::strcmp(argv[i], "--samples") == 0 && i + 1 < argc) {
      samples_path = argv[++i];
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!VirtualController::preload_active()) fail("run me under umockdev-wrapper");
  // The library's threads raise their priority as the shipped library's do,
  // except in the short runs, which the test suite makes.
  bench::set_priority_raise(!short_run);
  if (which == "latency" && !short_run) measure_loaded_halves();
  bench::use_private_temporary_directory();
  unsetenv("LUMENPORT_LOG");
  on_process_attach();

  if (which == "leds") return run_leds(static_cast<int>(rest.size()), rest.data());
  if (which == "input") return run_input();
  if (which == "latency") return run_latency();
  if (which == "cpu") return run_cpu();
  if (which == "replug") return run_replug();
  std::fprintf(stderr, "usage: %s --case leds|input|latency|cpu|replug [--short] [--samples FILE]\n", argv[0]);
  return 2;
}

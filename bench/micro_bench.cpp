// The hot paths that need no controller, each beside the plainest code doing the
// same memory accesses: the host's polls, the slider decode, the LED frame
// building and a log site that is filtered out.
//
//   lumenport_micro_bench [--short] [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "backends/zidozuze_v1_led.hpp"
#include "backends/zidozuze_v1_report.hpp"
#include "bench_support.hpp"
#include "exports.hpp"
#include "io_context.hpp"
#include "log/filter.hpp"
#include "logging.hpp"
#include "shared_input.hpp"

namespace {

using namespace lumenport;
using shared_block::load_byte;

// Set by main before the benchmarks run; the reference loads and the decoders read the published
// block through it.
std::uint8_t* block = nullptr;

// Allocations per iteration on the benchmark's thread, as a counter of the run.
class AllocationScope {
 public:
  // Construct it after any warm-up call and before the loop, since counting starts here.
  explicit AllocationScope(benchmark::State& state)
      : state_(state), before_(bench::allocations_on_this_thread()) {}
  ~AllocationScope() {
    // The difference is taken before the counter is inserted, because that insertion may itself
    // allocate. kAvgIterations divides by the iterations: 3 allocations over 1000 iterations are
    // reported as 0.003.
    const double made = static_cast<double>(bench::allocations_on_this_thread() - before_);
    state_.counters["allocs"] = benchmark::Counter(made, benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  std::uint64_t before_;
};

void BM_jvs_poll(benchmark::State& state) {
  std::uint8_t buttons = 0, sensors = 0;
  chuni_io_jvs_poll(&buttons, &sensors);  // first use reads the key bindings
  AllocationScope allocations(state);
  for (auto _ : state) {
    chuni_io_jvs_poll(&buttons, &sensors);
    // Makes the compiler treat the result as used, so the work that produced it cannot be dropped.
    benchmark::DoNotOptimize(buttons);
    benchmark::DoNotOptimize(sensors);
  }
}
BENCHMARK(BM_jvs_poll);

void BM_read_coin_counter(benchmark::State& state) {
  std::uint16_t total = 0;
  // As in BM_jvs_poll, one call is made before the counting starts.
  chuni_io_jvs_read_coin_counter(&total);
  AllocationScope allocations(state);
  for (auto _ : state) {
    chuni_io_jvs_read_coin_counter(&total);
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_read_coin_counter);

// What a poll cannot do without: load the button and sensor bytes.
void BM_load_two_bytes(benchmark::State& state) {
  AllocationScope allocations(state);
  for (auto _ : state) {
    std::uint8_t a = load_byte(block + zidozuze_v1::BUTTON_OFFSET);
    std::uint8_t b = load_byte(block + zidozuze_v1::SENSOR_HIGH_OFFSET);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_load_two_bytes);

void BM_decode_slider(benchmark::State& state) {
  std::uint8_t cells[zidozuze_v1::SLIDER_CELLS];
  AllocationScope allocations(state);
  for (auto _ : state) {
    // The decoder takes its bytes through this callable, which receives an offset into the block.
    zidozuze_v1::decode_slider([](std::uint32_t offset) { return load_byte(block + offset); },
                               shared_block::SHARED_INPUT_SIZE, cells);
    benchmark::DoNotOptimize(cells);
    // The compiler must assume that all memory was read and written here, so it can neither drop
    // the stores to the cells nor reuse loads from the previous iteration.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_decode_slider);

// What a pass cannot do without: load the five bytes the slider bits lie in.
void BM_load_five_bytes(benchmark::State& state) {
  AllocationScope allocations(state);
  for (auto _ : state) {
    // Offsets 4 to 8, the same five bytes that decode_slider_by_byte gathers.
    for (std::uint32_t offset = 4; offset < 9; ++offset) {
      std::uint8_t byte = load_byte(block + offset);
      benchmark::DoNotOptimize(byte);
    }
  }
}
BENCHMARK(BM_load_five_bytes);

// A decode that loads each of the five bytes once and spreads its bits, for
// comparison with decode_slider's load per bit.
void decode_slider_by_byte(const std::uint8_t* bytes, std::uint8_t (&cells)[zidozuze_v1::SLIDER_CELLS]) {
  std::uint64_t bits = 0;
  // Joins the bytes into a 40-bit number, lowest offset in the lowest bits: offset 4 fills bits 0
  // to 7 and offset 8 fills bits 32 to 39. The widening to 64 bits must come before the shift,
  // which reaches 32.
  for (std::uint32_t i = 0; i < 5; ++i) bits |= std::uint64_t{load_byte(bytes + 4 + i)} << (8 * i);
  // Drops the bits ahead of the slider's, so that slider bit 0 becomes bit 0 of the number.
  bits >>= zidozuze_v1::SLIDER_FIRST_BIT;
  for (std::uint32_t bit = 0; bit < zidozuze_v1::SLIDER_CELLS; ++bit) {
    // Turns a bit into a full byte without a branch: 0 - 1 wraps to all ones and is cut to 255,
    // while 0 - 0 stays 0.
    cells[zidozuze_v1::slider_cell(bit)] = static_cast<std::uint8_t>(0u - ((bits >> bit) & 1u));
  }
}

void BM_decode_slider_by_byte(benchmark::State& state) {
  std::uint8_t cells[zidozuze_v1::SLIDER_CELLS];
  AllocationScope allocations(state);
  for (auto _ : state) {
    decode_slider_by_byte(block, cells);
    benchmark::DoNotOptimize(cells);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_decode_slider_by_byte);

// Colour input of the LED benchmarks, filled by main. It must hold at least the 93 bytes that
// BM_copy_93_bytes reads, and index 150 for BM_fill_72_bytes.
std::uint8_t host_rgb[256];

void BM_write_slider_section(benchmark::State& state) {
  zidozuze_v1::LedFrame frame;
  AllocationScope allocations(state);
  for (auto _ : state) {
    // Here it guards the input: the compiler must assume the colours may have changed, so it
    // cannot move the work out of the loop.
    benchmark::DoNotOptimize(host_rgb);
    zidozuze_v1::write_slider_section(frame, host_rgb);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_write_slider_section);

// The same 93 bytes moved without reordering.
void BM_copy_93_bytes(benchmark::State& state) {
  zidozuze_v1::LedFrame frame;
  AllocationScope allocations(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(host_rgb);
    // Three bytes for each LED, so 93 bytes are 31 LEDs.
    std::memcpy(frame.bytes + zidozuze_v1::SLIDER_SECTION_OFFSET, host_rgb, 3 * zidozuze_v1::SLIDER_LEDS);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_copy_93_bytes);

void BM_write_board_section(benchmark::State& state) {
  zidozuze_v1::LedFrame frame;
  AllocationScope allocations(state);
  std::uint8_t board = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(host_rgb);
    // Hides that the board number is always 0, so the call cannot be specialised for a constant.
    benchmark::DoNotOptimize(board);
    zidozuze_v1::write_board_section(frame, board, host_rgb);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_write_board_section);

// The same 72 bytes filled with one value.
void BM_fill_72_bytes(benchmark::State& state) {
  zidozuze_v1::LedFrame frame;
  AllocationScope allocations(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(host_rgb);
    // The fill value is read from host_rgb in each iteration, after the barrier above. With main's
    // pattern it is 150 * 7 = 1050, which is 26 in a byte.
    std::memset(frame.bytes + zidozuze_v1::BOARD_SECTION_OFFSETS[0], host_rgb[150], 3 * zidozuze_v1::BOARD_LEDS);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_fill_72_bytes);

// Depends on main having set log_max_level to Error; at a level that admits Info this would time
// the writing of records instead.
void BM_log_site_filtered_out(benchmark::State& state) {
  AllocationScope allocations(state);
  int n = 0;
  for (auto _ : state) {
    // The message would allocate if it were evaluated.
    LUMENPORT_RECORD(log::Info, std::string("pass ") + std::to_string(n));
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_log_site_filtered_out);

// The filter variable of `bytes` bytes, all of it distinct names at info level.
std::string filter_variable(std::size_t bytes) {
  // Stops at the first whole entry that reaches the size, so the text can be slightly longer than
  // asked: 20 bytes give two entries of 13 characters, 26 in all, with the last comma kept. A size
  // of 0 gives an empty text.
  std::string text;
  for (int n = 0; text.size() < bytes; ++n) text += "target" + std::to_string(n) + "=info,";
  return text;
}

// Installing the logger's filter from a long variable: linear in its length, so
// 128 times the text takes about 128 times as long.
void BM_build_filter(benchmark::State& state) {
  const std::string text = filter_variable(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // A new vector in each iteration, so warnings cannot pile up from one build to the next.
    std::vector<std::string> warnings;
    log::Filter filter = log::build_filter(text.c_str(), warnings);
    benchmark::DoNotOptimize(filter);
  }
}
// The arguments become part of the run names, BM_build_filter/1024 and BM_build_filter/131072.
// main looks both up by these names, so changing a size here needs the same change there.
BENCHMARK(BM_build_filter)->Arg(1024)->Arg(128 * 1024);

// The cost of the measuring loop alone, the reference for the filtered log site.
void BM_empty_loop(benchmark::State& state) {
  AllocationScope allocations(state);
  int n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_empty_loop);

// Given to the library in place of its console reporter. It prints nothing itself and keeps the
// figures by run name, so that main can set each measurement beside its reference once all runs
// are done.
class Collector : public benchmark::BenchmarkReporter {
 public:
  // Returning false would stop the benchmarks from running.
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Leaves out aggregates such as the mean over repetitions, and runs that failed. A failed
      // benchmark therefore has no entry, unless another repetition succeeded, and main counts its
      // pair as missing.
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      // Repetitions share one name, so the last one replaces those before it.
      Result& result = results[run.benchmark_name()];
      result.ns = run.GetAdjustedRealTime();
      auto allocs = run.counters.find("allocs");
      // A benchmark without an AllocationScope has no such counter; -1 makes print_row show a
      // dash.
      result.allocs = allocs != run.counters.end() ? allocs->second.value : -1;
    }
  }
  struct Result {
    double ns = -1;
    double allocs = -1;
  };
  std::map<std::string, Result> results;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> arguments;
  // Static and writable, because the library takes its arguments as pointers to mutable
  // characters.
  static char short_time[] = "--benchmark_min_time=0.01";
  for (int i = 0; i < argc; ++i) {
    // Swapped for the library's own flag, because the check for unrecognised arguments below would
    // reject --short itself.
    if (std::strcmp(argv[i], "--short") == 0) {
      arguments.push_back(short_time);
    } else {
      arguments.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(arguments.size());
  // Removes the flags it knows from the array and lowers count to match, so anything left beyond
  // the program name is unknown and ends the run with status 2.
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 2;

  // Must come before the block is published, so that its backing file is created in the private
  // directory.
  bench::use_private_temporary_directory();
  block = bench::publish_own_block();
  // Errors pass the filter, info does not: log_max_level 1.
  log::process_logger().log_max_level.store(log::Error, std::memory_order_relaxed);
  // Wraps at 256 to give varied bytes: index 36 holds 252 and index 37 holds 3.
  for (std::size_t i = 0; i < sizeof host_rgb; ++i) host_rgb[i] = static_cast<std::uint8_t>(i * 7);

  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  struct Pair {
    const char* figure;
    const char* measured;
    const char* reference_figure;
    const char* reference;
  };
  // The measured and reference names must match the registered benchmark functions exactly; a
  // misspelt one is found only at run time, as a missing pair.
  const Pair pairs[] = {
      {"chuni_io_jvs_poll", "BM_jvs_poll", "load of the 2 bytes", "BM_load_two_bytes"},
      {"chuni_io_jvs_read_coin_counter", "BM_read_coin_counter", "load of the 2 bytes", "BM_load_two_bytes"},
      {"decode_slider (one pass)", "BM_decode_slider", "load of the 5 bytes", "BM_load_five_bytes"},
      {"decode, each byte loaded once (proposal)", "BM_decode_slider_by_byte", "load of the 5 bytes",
       "BM_load_five_bytes"},
      {"write_slider_section", "BM_write_slider_section", "memcpy of the 93 bytes", "BM_copy_93_bytes"},
      {"write_board_section", "BM_write_board_section", "memset of the 72 bytes", "BM_fill_72_bytes"},
      {"log site above log_max_level", "BM_log_site_filtered_out", "empty loop", "BM_empty_loop"},
  };
  // Filter installation: 128 KiB against 1 KiB of the same kind of text, in ms.
  {
    auto large = collector.results.find("BM_build_filter/131072");
    auto small = collector.results.find("BM_build_filter/1024");
    // If either size was not run, for instance under a benchmark filter flag, the row is left out
    // without affecting the exit status.
    if (large != collector.results.end() && small != collector.results.end()) {
      // With 2000 ns for the small text, the reference is 128 * 2000 ns = 0.256 ms. A large run of
      // 0.256 ms then gives a ratio of 1, and growth faster than linear gives more than 1.
      bench::print_row("logger filter from a 128 KiB variable", large->second.ns / 1e6, "ms",
                       "128 x the 1 KiB variable", 128 * small->second.ns / 1e6,
                       large->second.ns / (128 * small->second.ns), -1);
    }
  }
  // Pairs lacking a result are skipped and the others still printed, but the exit status becomes
  // 1. A filter flag that leaves out either half of a pair therefore makes the program report
  // failure.
  int missing = 0;
  for (const Pair& pair : pairs) {
    auto measured = collector.results.find(pair.measured);
    auto reference = collector.results.find(pair.reference);
    if (measured == collector.results.end() || reference == collector.results.end()) {
      ++missing;
      continue;
    }
    // A reference time of 0 cannot be divided by; the -1 is printed as a dash.
    const double ratio = reference->second.ns > 0 ? measured->second.ns / reference->second.ns : -1;
    bench::print_row(pair.figure, measured->second.ns, "ns/call", pair.reference_figure, reference->second.ns,
                     ratio, measured->second.allocs);
  }
  return missing == 0 ? 0 : 1;
}

/*
 * Replaces the global operator new and delete with counting versions over malloc, and installs
 * platform hooks before main that route library thread starts through a table of slots. The slot's
 * trampoline tags the new thread with a kind in a thread-local, which steers its allocations into
 * a shared per-kind counter, and records its CPU clock so that other threads can read it. The
 * remaining functions give the benchmarks a temporary directory, a switch that the priority hook
 * consults, busy threads as load, and the printed result rows.
 */
#include "bench_support.hpp"

#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <thread>
#include <vector>

#include "log/writer_thread.hpp"
#include "platform.hpp"
#include "platform_testing.hpp"
#include "worker_threads.hpp"

namespace lumenport::bench {
namespace {

// Plain TLS of the executable (initial-exec, no initialiser code): safe to touch
// from inside operator new on any thread.
thread_local std::uint64_t this_thread_allocations = 0;
// Stays OtherThread in threads that do not pass through slot_trampoline, such as the main thread;
// they count only in their own thread-local total.
thread_local int this_thread_kind = OtherThread;
// Indexed by ThreadKind. The entry for OtherThread stays 0, because count_allocation skips that
// kind.
std::atomic<std::uint64_t> kind_allocations[3];

// Runs before the memory is requested, so a failed request counts too. Relaxed order is enough:
// the counters are plain totals and publish no other data.
void count_allocation() {
  ++this_thread_allocations;
  if (this_thread_kind != OtherThread) kind_allocations[this_thread_kind].fetch_add(1, std::memory_order_relaxed);
}

void* allocate(std::size_t size) {
  count_allocation();
  // malloc(0) may return null, which would look like a failure here, so a request for 0 bytes asks
  // for 1.
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  count_allocation();
  const std::size_t align = static_cast<std::size_t>(alignment);
  void* p = nullptr;
  // posix_memalign takes only alignments that are multiples of the pointer size, so smaller ones
  // are raised: 4 becomes 8 on a 64-bit machine. Its memory is released with free, as malloc's is,
  // which lets the operator delete forms below share one body.
  if (posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, size != 0 ? size : 1) == 0) return p;
  throw std::bad_alloc();
}

// Library threads, by the slot their start took. Slots are never reused: a few
// threads per process at most.
constexpr int kSlots = 16;
// The starting thread fills in body, argument and kind; the new thread writes the other fields
// itself in slot_trampoline.
struct Slot {
  platform::ThreadBody body = nullptr;
  void* argument = nullptr;
  int kind = OtherThread;
  std::atomic<bool> running{false};
  // Meaningful once running has been set, which happens after the clock id is stored.
  clockid_t clock{};
  std::atomic<std::uint64_t> final_cpu_ns{0};
};
Slot slots[kSlots];
// Keeps growing when the table is full, so it can exceed kSlots and readers must bound their index
// by both.
std::atomic<int> next_slot{0};

// Seconds and nanoseconds joined into one count: 2 s and 5 ns give 2000000005. A clock that cannot
// be read gives 0.
std::uint64_t clock_ns(clockid_t clock) {
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// Runs on the new thread, around the library's own body. The tag is set first, so allocations made
// by the body count under its kind from the start.
void slot_trampoline(void* raw) {
  Slot& slot = *static_cast<Slot*>(raw);
  this_thread_kind = slot.kind;
  pthread_getcpuclockid(pthread_self(), &slot.clock);
  slot.running.store(true, std::memory_order_release);
  slot.body(slot.argument);
  // The total is stored before running is cleared with release order, so a reader that sees the
  // thread ended also sees its final figure.
  slot.final_cpu_ns.store(clock_ns(CLOCK_THREAD_CPUTIME_ID), std::memory_order_relaxed);
  slot.running.store(false, std::memory_order_release);
}

// At namespace scope because the exit handler below captures nothing and still needs the path.
std::string temporary_directory;

}  // namespace

std::uint64_t allocations_on_this_thread() { return this_thread_allocations; }
std::uint64_t allocations_of(ThreadKind kind) { return kind_allocations[kind].load(std::memory_order_relaxed); }

// Adds up the slots of the wanted kind. A thread whose trampoline has not set running yet adds 0.
std::uint64_t cpu_ns_of(ThreadKind kind) {
  std::uint64_t total = 0;
  const int used = next_slot.load(std::memory_order_acquire);
  for (int i = 0; i < used && i < kSlots; ++i) {
    Slot& slot = slots[i];
    if (slot.kind != kind) continue;
    // A thread that has ended left its total; one still running is read live.
    total += slot.running.load(std::memory_order_acquire) ? clock_ns(slot.clock)
                                                          : slot.final_cpu_ns.load(std::memory_order_relaxed);
  }
  return total;
}

std::uint64_t cpu_ns_of_this_thread() { return clock_ns(CLOCK_THREAD_CPUTIME_ID); }
std::uint64_t cpu_ns_of_process() { return clock_ns(CLOCK_PROCESS_CPUTIME_ID); }
std::uint64_t now_ns() { return clock_ns(CLOCK_MONOTONIC); }

void use_private_temporary_directory() {
  // A writable array, since mkdtemp replaces the six X characters in place.
  char pattern[] = "/tmp/lumenport-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  temporary_directory = pattern;
  setenv("TMPDIR", pattern, 1);
  // Exit handlers run in reverse order of registration, so one registered later, such as the
  // block's release, still finds the directory in place.
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(temporary_directory, ignored);
  });
}

namespace {
std::atomic<bool> raise_on{true};
// One flag for the whole process: destroying a BusyThreads stops the loops of any other that
// exists at the time, so use one at a time.
std::atomic<bool> busy_spinning{false};
}  // namespace

void set_priority_raise(bool on) { raise_on.store(on, std::memory_order_release); }

// hardware_concurrency may return 0 when the count is unknown; that is taken as 1 core and gives 2
// threads, while 8 cores give 16.
unsigned BusyThreads::count_for_machine() { return 2 * std::max(1u, std::thread::hardware_concurrency()); }

BusyThreads::BusyThreads() : count_(count_for_machine()) {
  // Set before the first thread starts, or a thread could find it false and leave its loop at
  // once.
  busy_spinning.store(true, std::memory_order_release);
  auto* threads = new std::vector<std::thread>;
  for (unsigned i = 0; i < count_; ++i) {
    threads->emplace_back([] {
      // Work the compiler cannot drop, with no system call in the loop.
      volatile std::uint64_t sink = 0;
      while (busy_spinning.load(std::memory_order_relaxed)) sink = sink * 6364136223846793005u + 1;
    });
  }
  threads_ = threads;
}

// The flag is cleared before the joins, which would otherwise wait forever. The joins come before
// the delete, because destroying a std::thread that is still joinable terminates the program.
BusyThreads::~BusyThreads() {
  busy_spinning.store(false, std::memory_order_release);
  auto* threads = static_cast<std::vector<std::thread>*>(threads_);
  for (std::thread& thread : *threads) thread.join();
  delete threads;
}

// Numbers keep four significant digits, so 12345.6 prints as 1.235e+04. A ratio or allocation
// count of exactly 0 is a real figure and is printed; only negative ones become a dash. The texts
// must not contain the separator character themselves.
void print_row(const std::string& figure, double value, const std::string& unit, const std::string& reference,
               double reference_value, double ratio, double allocations) {
  char value_text[32], reference_text[32], ratio_text[32], allocation_text[32];
  std::snprintf(value_text, sizeof value_text, "%.4g", value);
  if (reference.empty()) {
    std::snprintf(reference_text, sizeof reference_text, "-");
  } else {
    std::snprintf(reference_text, sizeof reference_text, "%.4g", reference_value);
  }
  if (ratio < 0) {
    std::snprintf(ratio_text, sizeof ratio_text, "-");
  } else {
    std::snprintf(ratio_text, sizeof ratio_text, "%.3f", ratio);
  }
  if (allocations < 0) {
    std::snprintf(allocation_text, sizeof allocation_text, "-");
  } else {
    std::snprintf(allocation_text, sizeof allocation_text, "%.4g", allocations);
  }
  std::printf("ROW|%s|%s|%s|%s|%s|%s|%s\n", figure.c_str(), value_text, unit.c_str(),
              reference.empty() ? "-" : reference.c_str(), reference_text, ratio_text, allocation_text);
  // Flushed row by row, so rows already printed survive if the process later ends abnormally while
  // stdout is a pipe or a file.
  std::fflush(stdout);
}

}  // namespace lumenport::bench

// The library starts its threads through platform::start_thread; a hook of the
// platform seam runs every thread of the library through a slot that tags it
// (input, slider, or the log writer as another) for the allocation counter and
// the CPU clocks. The log writer is told from the slider thread by its smaller
// stack: it allocates for the records it writes, which a loaded machine brings
// (reads that time out), and its allocations are not the slider's.
static_assert(lumenport::log::LineQueue::WRITER_STACK_SIZE != lumenport::THREAD_STACK_SIZE);

namespace {

// Runs on the thread that starts the new one. The slot has static storage, so the pointer given to
// the trampoline stays valid for as long as the thread runs.
lumenport::platform::Thread* start_in_slot(lumenport::platform::ThreadBody body, void* argument,
                                           std::size_t stack_size, lumenport::platform::seam::StartThread start) {
  using namespace lumenport::bench;
  const int index = next_slot.fetch_add(1, std::memory_order_acq_rel);
  // With the table full, the thread starts directly and untagged: it works as usual but appears in
  // none of the per-kind figures.
  if (index >= kSlots) return start(body, argument, stack_size);
  Slot& slot = slots[index];
  slot.body = body;
  slot.argument = argument;
  // The body is compared first, so the input thread is recognised whatever its stack size; the
  // size only separates the remaining threads.
  slot.kind = body == &lumenport::input_thread_body         ? InputThread
              : stack_size == lumenport::THREAD_STACK_SIZE ? SliderThread
                                                           : OtherThread;
  return start(slot_trampoline, &slot, stack_size);
}

// Consulted when a thread asks for the raise. With the switch off the request is dropped and the
// thread keeps the priority it has; turning it off later does not lower a thread already raised.
void raise_if_on(lumenport::platform::seam::RaiseThreadPriority raise) {
  if (lumenport::bench::raise_on.load(std::memory_order_acquire)) raise();
}

// Static storage keeps the address handed to install valid for the whole process.
constexpr lumenport::platform::seam::Hooks HOOKS{.start_thread = start_in_slot,
                                                 .raise_thread_priority = raise_if_on};
// Before main, so before the library starts any thread.
[[maybe_unused]] const bool hooks_installed = (lumenport::platform::seam::install(&HOOKS), true);

}  // namespace

void* operator new(std::size_t size) { return lumenport::bench::allocate(size); }
void* operator new[](std::size_t size) { return lumenport::bench::allocate(size); }
// The nothrow forms must report failure as null. They are noexcept, so an escaping bad_alloc would
// terminate the program.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return lumenport::bench::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return lumenport::bench::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
// Chosen by the language for types aligned beyond the default of operator new.
void* operator new(std::size_t size, std::align_val_t alignment) {
  return lumenport::bench::allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return lumenport::bench::allocate_aligned(size, alignment);
}
// Frees are not counted, so the figures are allocations made and not memory in use. free accepts
// null, as operator delete must.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

// What every native benchmark executable shares: the allocation counter (the
// executable replaces the global operator new/delete), the attribution of the
// library's own threads (through the platform seam's start_thread hook), a
// published block in a temporary directory of the process, and the result rows
// that scripts/bench.sh gathers into one table.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "own_block.hpp"

namespace lumenport::bench {

enum ThreadKind : int { OtherThread = 0, InputThread = 1, SliderThread = 2 };

// operator new calls made by the calling thread so far.
std::uint64_t allocations_on_this_thread();
// operator new calls made so far by every thread of the library of that kind.
std::uint64_t allocations_of(ThreadKind kind);

// CPU time in ns consumed so far by the library's threads of that kind, those
// running now and those that have ended.
std::uint64_t cpu_ns_of(ThreadKind kind);
// CPU time in ns of the calling thread and of the whole process.
std::uint64_t cpu_ns_of_this_thread();
std::uint64_t cpu_ns_of_process();

std::uint64_t now_ns();  // CLOCK_MONOTONIC

// Points TMPDIR at a fresh directory (removed at exit) so that the block and its
// backing file are this process's own.
void use_private_temporary_directory();

// Whether the library's threads started from now on raise their priority as
// the shipped library does (through the platform seam's hook): on at the start;
// the short runs turn it off, as the test suite runs them. The loaded
// benchmarks measure each figure with the raise and without.
void set_priority_raise(bool on);

// Busy threads of the benchmark's own at normal priority, as a game's render and
// audio threads keep cores busy: twice the machine's cores, spinning from the
// construction until the destruction.
class BusyThreads {
 public:
  BusyThreads();
  ~BusyThreads();
  BusyThreads(const BusyThreads&) = delete;
  BusyThreads& operator=(const BusyThreads&) = delete;
  unsigned count() const { return count_; }
  // How many a BusyThreads starts on this machine.
  static unsigned count_for_machine();

 private:
  unsigned count_ = 0;
  void* threads_ = nullptr;  // std::vector<std::thread>
};

// One line of the table: "ROW|figure|value|unit|reference|reference value|ratio|allocations".
// An empty reference, a negative ratio or a negative allocation count prints "-".
void print_row(const std::string& figure, double value, const std::string& unit,
               const std::string& reference, double reference_value, double ratio, double allocations);

}  // namespace lumenport::bench

// Helpers the end-to-end tests share.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "exports.hpp"
#include "io_context.hpp"
#include "logging.hpp"
#include "platform.hpp"
#include "platform_testing.hpp"
#include "shared_input.hpp"
#include "test_support.hpp"

namespace lumenport::testkit {

// Every record the library writes to the debugger output, one line each with the
// time it came, once collect() is set as the debug output hook. Leaked on purpose:
// the detached input thread may log while the process exits.
struct Records {
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::string line;
    Clock::time_point at;
  };

  std::mutex lock;
  std::vector<Entry> entries;
  pid_t last_writer = 0;  // the thread that wrote the latest record
  // Runs on the writing thread before each record is kept, for a test that looks
  // at the library's state as the record is written.
  static inline void (*on_record)() = nullptr;

  static Records& instance() {
    static Records* records = new Records;
    return *records;
  }
  static void collect(const char* text, void* /*context*/) {
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (on_record != nullptr) on_record();
    Records& self = instance();
    std::lock_guard<std::mutex> guard(self.lock);
    self.entries.push_back({std::move(line), Clock::now()});
    self.last_writer = gettid();
  }
  std::vector<std::string> all() { return since(Clock::time_point::min()); }
  // The records that came at or after `from` and before `to`. The logger's writer
  // thread writes them: what was logged so far is written out first.
  std::vector<std::string> since(Clock::time_point from, Clock::time_point to = Clock::time_point::max()) {
    log::flush();
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> out;
    for (const Entry& entry : entries) {
      if (entry.at >= from && entry.at < to) out.push_back(entry.line);
    }
    return out;
  }
  std::vector<std::string> starting_with(const std::string& prefix) {
    std::vector<std::string> out;
    for (std::string& line : all()) {
      if (line.rfind(prefix, 0) == 0) out.push_back(std::move(line));
    }
    return out;
  }
  std::size_t count(const std::string& wanted) {
    std::vector<std::string> lines = all();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), wanted));
  }
};

// The record of a read that timed out. A loaded machine can keep the emulator
// from answering a read within its period now and then, so tests that expect
// other records leave these out.
inline const std::string READ_TIMEOUT_RECORD = "ERROR lumenport -> Failed to read data from controller: Timeout";

inline std::vector<std::string> without_read_timeouts(std::vector<std::string> records) {
  std::erase(records, READ_TIMEOUT_RECORD);
  return records;
}

// The library's start as a host makes it, with LUMENPORT_LOG as given (null:
// unset, errors only), the shared block in `temporary_directory` and every
// record collected.
inline void attach_collecting_records(const std::string& temporary_directory, const char* filter = nullptr) {
  set_temporary_directory(temporary_directory);
  platform::set_debug_output_hook(&Records::collect, nullptr);
  if (filter != nullptr) {
    setenv("LUMENPORT_LOG", filter, 1);
  } else {
    unsetenv("LUMENPORT_LOG");
  }
  on_process_attach();
}

// The host side's block once chuni_io_jvs_init has published it, else null.
inline const std::uint8_t* published_block() {
  const SharedInputHolder* holder = io_context().session.shared_input();
  return holder != nullptr ? holder->handle.base() : nullptr;
}

// What a slider callback of the tests saw: the latest 32 cells, the calls, and
// the cells that were neither 0 nor 255 (a decode that mixed two reports).
struct SliderView {
  std::mutex lock;
  std::vector<std::uint8_t> last;
  std::atomic<long> calls{0};
  std::atomic<long> bad_cells{0};
};
inline SliderView slider_view;

inline void on_slider(const std::uint8_t* cells) {
  for (int i = 0; i < 32; ++i) {
    if (cells[i] != 0 && cells[i] != 255) slider_view.bad_cells.fetch_add(1);
  }
  std::lock_guard<std::mutex> guard(slider_view.lock);
  slider_view.last.assign(cells, cells + 32);
  slider_view.calls.fetch_add(1);
}

inline std::vector<std::uint8_t> last_cells() {
  std::lock_guard<std::mutex> guard(slider_view.lock);
  return slider_view.last;
}

// The published block's bytes now, or none before it is published.
inline std::vector<std::uint8_t> block_bytes() {
  std::vector<std::uint8_t> bytes;
  if (const std::uint8_t* block = published_block()) {
    for (std::uint32_t i = 0; i < shared_block::SHARED_INPUT_SIZE; ++i) bytes.push_back(shared_block::load_byte(block + i));
  }
  return bytes;
}

}  // namespace lumenport::testkit

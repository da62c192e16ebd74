// Helpers the end-to-end tests share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "io_context.hpp"

namespace lumenport::testkit {

// Every record the library writes to the debugger output, one line each, once
// collect() is set as the debug output hook. Leaked on purpose: the detached
// input thread may log while the process exits.
struct Records {
  std::mutex lock;
  std::vector<std::string> lines;

  static Records& instance() {
    static Records* records = new Records;
    return *records;
  }
  static void collect(const char* text, void* /*context*/) {
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::lock_guard<std::mutex> guard(instance().lock);
    instance().lines.push_back(std::move(line));
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> guard(lock);
    return lines;
  }
  std::size_t count(const std::string& wanted) {
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), wanted));
  }
};

// The host side's block once chuni_io_jvs_init has published it, else null.
inline const std::uint8_t* published_block() {
  const SharedInputHolder* holder = io_context().shared_input.load(std::memory_order_acquire);
  return holder != nullptr ? holder->handle.base() : nullptr;
}

}  // namespace lumenport::testkit

// A cell that is filled at most once and never emptied: what it holds stays in
// place, at one address, until the process ends (it is never destroyed). The
// cell guards only its filling; the object inside is the caller's, and a caller
// that changes it later says what protects that change. Constant-initialised, so
// a process-wide cell needs no start-up code.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "platform.hpp"

namespace lumenport {

// Readers test is_full() (acquire) and then use get() without the cell's lock.
// Writers are serialised: a second writer waits until the first has finished,
// then finds the cell full.
template <class T>
class OnceCell {
 public:
  constexpr OnceCell() noexcept {}
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  bool is_full() const noexcept { return full_.load(std::memory_order_acquire); }

  // Only after is_full() returned true.
  T& get() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }

  // Stores the value if the cell is empty (nullopt), or hands it back.
  std::optional<T> try_set(T&& value) {
    std::lock_guard<platform::Lock> lock(writer_);
    if (full_.load(std::memory_order_relaxed)) return std::optional<T>(std::move(value));
    ::new (static_cast<void*>(storage_)) T(std::move(value));
    full_.store(true, std::memory_order_release);
    return std::nullopt;
  }

  // Fills the cell with make() on first use; concurrent first users wait for it.
  template <class Make>
  T& get_or_init(Make&& make) {
    if (!is_full()) {
      std::lock_guard<platform::Lock> lock(writer_);
      if (!full_.load(std::memory_order_relaxed)) {
        ::new (static_cast<void*>(storage_)) T(make());
        full_.store(true, std::memory_order_release);
      }
    }
    return get();
  }

 private:
  platform::Lock writer_;
  std::atomic<bool> full_{false};
  alignas(T) unsigned char storage_[sizeof(T)]{};
};

}  // namespace lumenport

// The coins the host's coin-counter calls have counted, and the coin key as the
// previous call saw it. Constant-initialised and never torn down, like
// IoContext, which holds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform.hpp"

namespace lumenport {

class CoinCounter {
 public:
  constexpr CoinCounter() noexcept = default;
  CoinCounter(const CoinCounter&) = delete;
  CoinCounter& operator=(const CoinCounter&) = delete;

  // Queries `coin_key` (platform::key_pressed) and returns the total, which
  // counts one coin per press: the first call that sees the key down after a
  // call that saw it up counts it, however long it is held. Inline, in the
  // entry point: a call of its own adds about a nanosecond to a 12 ns poll.
  std::uint16_t poll(std::uint32_t coin_key) {
    std::lock_guard<platform::Lock> lock(lock_);
    const bool down = platform::key_pressed(coin_key);
    if (down && !key_down_) count_.fetch_add(1, std::memory_order_relaxed);
    key_down_ = down;
    return count_.load(std::memory_order_relaxed);
  }

  // The total as the last poll left it.
  std::uint16_t total() const noexcept { return count_.load(std::memory_order_relaxed); }
  // The key as the last poll saw it. Takes the lock.
  bool key_down() {
    std::lock_guard<platform::Lock> lock(lock_);
    return key_down_;
  }

 private:
  std::atomic<std::uint16_t> count_{0};
  // Read and written only under lock_ together with the key's query: a call that
  // saw the key down just before its release must not set the flag after a later
  // call saw it up, or that press is counted twice.
  platform::Lock lock_;
  bool key_down_ = false;
};

}  // namespace lumenport

#include "coin_counter.hpp"

#include <mutex>

namespace lumenport {

std::uint16_t CoinCounter::poll(std::uint32_t coin_key) {
  std::lock_guard<platform::Lock> lock(lock_);
  const bool down = platform::key_pressed(coin_key);
  if (down && !key_down_) count_.fetch_add(1, std::memory_order_relaxed);
  key_down_ = down;
  return count_.load(std::memory_order_relaxed);
}

bool CoinCounter::key_down() {
  std::lock_guard<platform::Lock> lock(lock_);
  return key_down_;
}

}  // namespace lumenport

// Which slider change is under way, and when a host callback first saw it: the
// bookkeeping the latency benchmarks share between the thread that makes the
// changes and the slider callback. Header only, for both targets.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "backends/zidozuze_v1_report.hpp"
#include "platform.hpp"

namespace lumenport::bench {

// The slider bit the changes flip (bit 0 lands in cell 30), where it lies in a
// report, and its mask in that byte.
inline constexpr std::uint32_t CHANGE_BIT = 0;
inline constexpr std::uint32_t CHANGE_OFFSET = zidozuze_v1::slider_bit_offset(CHANGE_BIT);
inline constexpr auto CHANGE_MASK = static_cast<std::uint8_t>(1u << zidozuze_v1::slider_bit_shift(CHANGE_BIT));

// Each change has its own slot for when a callback first saw it, so a pass that
// began before a change can never stamp it. Times are platform::monotonic_ns().
class ChangeWatch {
 public:
  explicit ChangeWatch(std::size_t changes)
      : changes_(changes), seen_at_ns_(new std::atomic<std::uint64_t>[changes]()) {}

  // Forgets every stamp, for another run of changes; none may be under way.
  void clear() noexcept {
    for (std::size_t i = 0; i < changes_; ++i) seen_at_ns_[i].store(0, std::memory_order_relaxed);
  }

  // Just before change `change` sets the bit to `touched`.
  void begin(std::size_t change, bool touched) noexcept {
    request_.store(static_cast<std::int64_t>(change) * 2 + (touched ? 1 : 0), std::memory_order_release);
  }
  // No change under way any more: callbacks stamp nothing.
  void end() noexcept { request_.store(-1, std::memory_order_release); }

  // From the slider callback: stamps the change under way the first time its
  // bit shows in the cells.
  void look(const std::uint8_t* cells) noexcept {
    const std::int64_t request = request_.load(std::memory_order_acquire);
    if (request < 0) return;
    const bool touched = (request & 1) != 0;
    if ((cells[zidozuze_v1::slider_cell(CHANGE_BIT)] == zidozuze_v1::CELL_TOUCHED) != touched) return;
    std::atomic<std::uint64_t>& slot = seen_at_ns_[static_cast<std::size_t>(request >> 1)];
    if (slot.load(std::memory_order_relaxed) == 0) slot.store(platform::monotonic_ns(), std::memory_order_release);
  }

  // When a callback first saw change `change`; 0 while none has.
  std::uint64_t seen_at_ns(std::size_t change) const noexcept {
    return seen_at_ns_[change].load(std::memory_order_acquire);
  }

 private:
  // The change under way: its number times 2, plus 1 when the bit is now set; -1 none.
  std::atomic<std::int64_t> request_{-1};
  std::size_t changes_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> seen_at_ns_;
};

}  // namespace lumenport::bench

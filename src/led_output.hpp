// The controller's LEDs: the frame the host's updates fill, the lock that
// guards it and each transfer, and what an update tells the input thread. The
// host's threads call the updates; the input thread calls what a lost
// controller, a controller taken over and a halted endpoint need. Constant-
// initialised and never torn down, like IoContext.
#pragma once

#include <atomic>
#include <cstdint>

#include "backends/zidozuze_v1.hpp"
#include "backends/zidozuze_v1_led.hpp"
#include "platform.hpp"

namespace lumenport {

class LedOutput {
 public:
  constexpr LedOutput() noexcept = default;
  LedOutput(const LedOutput&) = delete;
  LedOutput& operator=(const LedOutput&) = delete;

  // The host's side. Each takes the lock for the whole call, the transfer and
  // its failure record included.
  void write_header();
  // Fills the slider's section and sends the frame through `link`, if it has a
  // handle. `rgb` is not null.
  void update_slider(const zidozuze_v1::ControllerLink& link, const std::uint8_t* rgb);
  // Fills `board`'s section and sends the frame; nothing for an unknown board.
  void update_board(const zidozuze_v1::ControllerLink& link, std::uint8_t board, const std::uint8_t* rgb);

  // The input thread's side: it alone changes `link`'s handle, and does it here,
  // under the lock, so never under an update's transfer.
  // Closes the lost controller's handle. The next update to find it away says so
  // again, and the old handle's halt is forgotten.
  void let_go(zidozuze_v1::ControllerLink& link);
  // Hands `found`'s handle to `link`, closing the one it had. The halt an update
  // met was the old handle's.
  void take_over(zidozuze_v1::ControllerLink& link, zidozuze_v1::ControllerLink&& found);
  // Whether an update found the endpoint halted since the last call, which
  // asks the caller to clear the halt. Takes no lock.
  bool take_halt() noexcept;

  // A copy of the frame as the updates left it, taken under the lock.
  zidozuze_v1::LedFrame frame();
  // For tests only: the lock the updates take.
  platform::Lock& lock_for_testing() noexcept { return lock_; }

 private:
  bool controller_present(const zidozuze_v1::ControllerLink& link);
  void send_frame(const zidozuze_v1::ControllerLink& link, const char* failure_text);

  // Guards frame_ and drop_reported_, and is held across each frame's transfer
  // and its failure record.
  platform::Lock lock_;
  zidozuze_v1::LedFrame frame_;
  // Under lock_: an update found the controller away and said so. Cleared each
  // time the input thread lets a lost controller go.
  bool drop_reported_ = false;
  // Set by an update whose transfer failed with Pipe (the endpoint is halted);
  // taken by the input thread, which clears the halt between two reads. Cleared
  // with drop_reported_, and at a take-over: a controller opened afresh has no
  // endpoint halted.
  std::atomic<bool> halted_{false};
};

// Defined in led_output.cpp.
extern LedOutput the_led_output;
inline LedOutput& led_output() { return the_led_output; }

}  // namespace lumenport

#include "led_output.hpp"

#include <mutex>
#include <utility>

#include "failure_text.hpp"
#include "logging.hpp"

namespace lumenport {

constinit LedOutput the_led_output;

void LedOutput::write_header() {
  std::lock_guard<platform::Lock> lock(lock_);
  zidozuze_v1::write_led_header(frame_);
}

void LedOutput::update_slider(const zidozuze_v1::ControllerLink& link, const std::uint8_t* rgb) {
  std::lock_guard<platform::Lock> lock(lock_);
  zidozuze_v1::write_slider_section(frame_, rgb);
  if (!controller_present(link)) return;
  send_frame(link, "Could not write slider LED data: ");
}

void LedOutput::update_board(const zidozuze_v1::ControllerLink& link, std::uint8_t board, const std::uint8_t* rgb) {
  std::lock_guard<platform::Lock> lock(lock_);
  if (!zidozuze_v1::write_board_section(frame_, board, rgb)) return;
  if (!controller_present(link)) return;
  send_frame(link, "Could not write RGB LED data: ");
}

void LedOutput::let_go(zidozuze_v1::ControllerLink& link) {
  std::lock_guard<platform::Lock> lock(lock_);
  link.close();
  drop_reported_ = false;
  halted_.store(false, std::memory_order_relaxed);
}

void LedOutput::take_over(zidozuze_v1::ControllerLink& link, zidozuze_v1::ControllerLink&& found) {
  std::lock_guard<platform::Lock> lock(lock_);
  link.take_over(std::move(found));
  halted_.store(false, std::memory_order_relaxed);
}

bool LedOutput::take_halt() noexcept {
  return halted_.load(std::memory_order_relaxed) && halted_.exchange(false, std::memory_order_acquire);
}

zidozuze_v1::LedFrame LedOutput::frame() {
  std::lock_guard<platform::Lock> lock(lock_);
  return frame_;
}

// Under lock_. While the controller is away the link has no handle: the update
// stays in the frame, which the first update after its return sends whole, and
// only the first update dropped says so.
bool LedOutput::controller_present(const zidozuze_v1::ControllerLink& link) {
  if (link.is_open()) return true;
  if (!drop_reported_) {
    drop_reported_ = true;
    LUMENPORT_RECORD(log::Warn, "LED data not sent until the controller is back");
  }
  return false;
}

// Under lock_, with the controller present. Every update sends all sections
// as they stand; a failed transfer is not retried, the next update sends the
// whole frame again. A Pipe failure means the endpoint is halted, which no later
// update gets past until the input thread has cleared it.
void LedOutput::send_frame(const zidozuze_v1::ControllerLink& link, const char* failure_text) {
  auto sent = link.write_frame(frame_.bytes);
  if (sent) return;
  if (sent.error() == zidozuze_v1::UsbError::Pipe) halted_.store(true, std::memory_order_release);
  LUMENPORT_RECORD(log::Error, failure_message(failure_text, sent.error()));
}

}  // namespace lumenport

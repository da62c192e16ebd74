// The exported entry points the host calls.
#include <utility>

#include "backends/zidozuze_v1_report.hpp"
#include "exports.hpp"
#include "failure_text.hpp"
#include "io_context.hpp"
#include "led_output.hpp"
#include "logging.hpp"
#include "platform.hpp"
#include "shared_input.hpp"
#include "worker_threads.hpp"

using namespace lumenport;

void lumenport::on_process_attach() { log::install_logger(); }

void lumenport::on_process_detach(bool process_ending) { log::write_out_queued_lines(process_ending); }

#if defined(_WIN32)
extern "C" int __stdcall DllMain(void* /*module*/, std::uint32_t reason, void* reserved) {
  if (reason == PROCESS_ATTACH) on_process_attach();
  if (reason == PROCESS_DETACH) on_process_detach(reserved != nullptr);
  return 1;
}
#endif

std::uint16_t chuni_io_get_api_version(void) { return API_VERSION; }

HResult chuni_io_slider_init(void) { return S_OK_RESULT; }

namespace {

HResult initialize() {
  ControllerSession& session = io_context().session;
  if (!session.open()) return E_FAIL_RESULT;

  if (!start_input_thread()) {
    LUMENPORT_RECORD(log::Error, "Could not start the input thread");
    return E_FAIL_RESULT;
  }

  // The host's polls read a mapping of their own, beside the input thread's.
  // That one owns the block: when the thread ends, it retires the backing file
  // (a watching panel, or a later create, finds the block gone) and unmaps its
  // view. This one is never released, so a poll from any host thread reads
  // mapped memory until the process ends, whatever the input thread does.
  auto handle = shared_block::obtain_shared_input(shared_block::Ownership::Borrowed);
  if (!handle) {
    LUMENPORT_RECORD(log::Error, failure_message("Could not acquire shared memory: ", handle.error()));
    return E_FAIL_RESULT;
  }
  // Only the call that filled the link's cell gets here, so this happens once per process.
  session.publish(new SharedInputHolder{std::move(handle).value()});
  return S_OK_RESULT;
}

}  // namespace

HResult chuni_io_jvs_init(void) {
  // Nothing is thrown across the boundary: without memory the call fails.
  try {
    return initialize();
  } catch (...) {
    LUMENPORT_RECORD(log::Error, "Could not initialize: out of memory");
    return E_FAIL_RESULT;
  }
}

void chuni_io_jvs_poll(std::uint8_t* opbtn, std::uint8_t* beams) {
  if (opbtn == nullptr || beams == nullptr) return;
  const SharedInputHolder* holder = io_context().session.shared_input();
  if (holder == nullptr) return;

  const std::uint8_t* report = holder->handle.base();
  std::uint8_t buttons_byte = shared_block::load_byte(report + zidozuze_v1::BUTTON_OFFSET);
  std::uint8_t sensors_byte = shared_block::load_byte(report + zidozuze_v1::SENSOR_HIGH_OFFSET);
  *opbtn = zidozuze_v1::buttons_from_report(buttons_byte);
  *beams = zidozuze_v1::sensors_from_report(buttons_byte, sensors_byte);

  // The keyboard only adds buttons; a button the controller shows pressed stays so.
  const KeyBindings& keys = key_bindings();
  if (platform::key_pressed(keys.test)) *opbtn |= HOST_TEST_BUTTON;
  if (platform::key_pressed(keys.service)) *opbtn |= HOST_SERVICE_BUTTON;
}

void chuni_io_jvs_read_coin_counter(std::uint16_t* total) {
  IoContext& context = io_context();
  if (context.session.shared_input() == nullptr) return;

  *total = context.coins.poll(key_bindings().coin);
}

HResult chuni_io_led_init(void) {
  led_output().write_header();
  return S_OK_RESULT;
}

void chuni_io_slider_set_leds(const std::uint8_t* rgb) {
  ControllerSession& session = io_context().session;
  if (rgb == nullptr || !session.linked()) return;

  led_output().update_slider(session.link(), rgb);
}

void chuni_io_led_set_colors(std::uint8_t board, const std::uint8_t* rgb) {
  ControllerSession& session = io_context().session;
  if (rgb == nullptr || !session.linked()) return;

  led_output().update_board(session.link(), board, rgb);
}

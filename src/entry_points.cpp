// The exported entry points the host calls.
#include <mutex>

#include "backends/zidozuze_v1_report.hpp"
#include "exports.hpp"
#include "failure_text.hpp"
#include "io_context.hpp"
#include "led_output.hpp"
#include "logging.hpp"
#include "platform.hpp"
#include "record_texts.hpp"
#include "shared_input.hpp"
#include "worker_threads.hpp"

using namespace lumenport;
using zidozuze_v1::ControllerLink;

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

// Called with writer_lock_guard held. One process in the machine writes the
// input block: the lock is taken before any controller is opened, so a second
// game (on another controller, or with the 64-bit DLL) opens nothing, and its
// input thread never writes over the first game's input. False, after its
// record, when the init must stop: another process holds the lock, or the lock
// cannot be used while the block could be. The init goes on without the lock
// only where the block cannot be had either (the block then fails with its own
// records), or where the file system takes no locks at all, as it would have
// gone on had the library no lock.
bool hold_writer_lock(IoContext& context) {
  using shared_block::WriterLockFailure;
  if (context.writer_lock != nullptr) return true;
  auto taken = shared_block::WriterLock::take(shared_block::SHARED_INPUT_ID);
  if (taken) {
    context.writer_lock = new shared_block::WriterLock(std::move(taken).value());
    return true;
  }
  const shared_block::WriterLockError& error = taken.error();
  switch (error.failure) {
    case WriterLockFailure::NoFacility:
      return true;
    case WriterLockFailure::NoLocks:
      LUMENPORT_RECORD(log::Warn, "Going on without the controller input's lock: " + error.display());
      return true;
    case WriterLockFailure::HeldElsewhere:
      LUMENPORT_RECORD(log::Error, failure_message(records::CONTROLLER_NOT_INITIALIZED, records::INPUT_IN_USE));
      return false;
    case WriterLockFailure::InTheWay:
      LUMENPORT_RECORD(log::Error, failure_message(records::CONTROLLER_NOT_INITIALIZED,
                                                std::string(records::INPUT_LOCK_UNUSABLE) + error.display() +
                                                    ". Delete it, then start the game again."));
      return false;
    case WriterLockFailure::CannotMake:
      break;
  }
  LUMENPORT_RECORD(log::Error, failure_message(records::CONTROLLER_NOT_INITIALIZED,
                                            std::string(records::INPUT_LOCK_UNUSABLE) + error.display() +
                                                ". Make that folder writable, or delete it, then start the game again."));
  return false;
}

HResult initialize() {
  IoContext& context = io_context();

  {
    std::lock_guard<platform::Lock> guard(context.writer_lock_guard);
    if (!hold_writer_lock(context)) return E_FAIL_RESULT;
    auto opened = ControllerLink::open(context.usb_context, context.controller_link);
    if (!opened) {
      // Nothing of this process writes the block: another game may.
      if (!context.controller_link.is_full()) {
        delete context.writer_lock;
        context.writer_lock = nullptr;
      }
      LUMENPORT_RECORD(log::Error, failure_message(records::CONTROLLER_NOT_INITIALIZED, opened.error()));
      return E_FAIL_RESULT;
    }
  }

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
  auto* holder = new SharedInputHolder{std::move(handle).value()};
  // Only the call that filled the link's cell gets here, so this happens once per process.
  context.shared_input.store(holder, std::memory_order_release);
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
  const SharedInputHolder* holder = io_context().shared_input.load(std::memory_order_acquire);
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
  if (context.shared_input.load(std::memory_order_acquire) == nullptr) return;

  const KeyBindings& keys = key_bindings();
  // One coin per press: counted by the first call that sees the key down after a
  // call that saw it up, however long it is held.
  std::lock_guard<platform::Lock> lock(context.coin_lock);
  const bool down = platform::key_pressed(keys.coin);
  if (down && !context.coin_key_down) context.coin_count.fetch_add(1, std::memory_order_relaxed);
  context.coin_key_down = down;
  *total = context.coin_count.load(std::memory_order_relaxed);
}

HResult chuni_io_led_init(void) {
  led_output().write_header();
  return S_OK_RESULT;
}

void chuni_io_slider_set_leds(const std::uint8_t* rgb) {
  IoContext& context = io_context();
  if (rgb == nullptr || !context.controller_link.is_full()) return;

  led_output().update_slider(context.controller_link.get(), rgb);
}

void chuni_io_led_set_colors(std::uint8_t board, const std::uint8_t* rgb) {
  IoContext& context = io_context();
  if (rgb == nullptr || !context.controller_link.is_full()) return;

  led_output().update_board(context.controller_link.get(), board, rgb);
}

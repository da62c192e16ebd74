// lumenport_stand_in.dll (lumenport_stand_in_x64.dll in the 64-bit build): a
// stand-in of lumenport.dll for the panel's tests under Wine, which reaches no
// USB device, so that the real DLL never gets a controller there and never
// publishes its block. The stand-in has the host's exports, as lumenport.dll
// has them (src/lumenport.def), and plays the emulated controller's scenarios
// (tools/virtual-controller/scenario.hpp) without any USB:
//
//  - chuni_io_jvs_init takes the block's writer lock and obtains the shared
//    input block as the library's input thread does (obtain_shared_input,
//    owned), then plays the sweep into it from a thread of its own, a report
//    a millisecond, as a controller sends them: cells 0 to 31, the test
//    button, the service button, sensors 0 to 5, one step each, over and over,
//    with the faults asked for laid over every report;
//  - chuni_io_jvs_poll answers from the block, through the backend's decoding;
//  - chuni_io_slider_start feeds the callback every millisecond from a thread
//    of its own with the block's cells, until chuni_io_slider_stop, after
//    whose return no call comes;
//  - the LED updates are counted, and when the process ends one line says how
//    many came and whether the last of each turned every LED off.
//
// What it plays is read from the environment when chuni_io_jvs_init is first
// called (under Wine the Unix environment reaches the program):
//
//   LUMENPORT_STAND_IN_STEP_MS  how long each step of the sweep lasts, a whole
//                               number of milliseconds from 1 to 60000
//                               (default 100: a noisy cell changes 50 times in
//                               its step, well past a check's 20 a second)
//   LUMENPORT_STAND_IN_FAULTS   the faults, as virtual-controller's --fault
//                               takes them, separated by commas or blanks:
//                               dead-cell=N, stuck-cell=N, noisy-cell=N
//                               (N a cell from 0 to 31, cell 0 the leftmost),
//                               dead-sensor=N (N a sensor from 0 to 5), e.g.
//                               "dead-cell=3,stuck-cell=7,noisy-cell=12,dead-sensor=2"
//
// A value it cannot take fails chuni_io_jvs_init with a line that names it.
// Lines go to the standard output, looked up for each write as the library
// does, in the library's form: "INFO lumenport-stand-in -> ...".
#include <windows.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backends/zidozuze_v1_led.hpp"
#include "backends/zidozuze_v1_report.hpp"
#include "exports.hpp"
#include "scenario.hpp"
#include "shared_input.hpp"

namespace {

namespace zv1 = lumenport::zidozuze_v1;
namespace scenario = lumenport::virtual_controller;
namespace block = lumenport::shared_block;
using Clock = std::chrono::steady_clock;

constexpr char FAULTS_VARIABLE[] = "LUMENPORT_STAND_IN_FAULTS";
constexpr char STEP_VARIABLE[] = "LUMENPORT_STAND_IN_STEP_MS";
constexpr unsigned long DEFAULT_STEP_MS = 100;
constexpr unsigned long MAX_STEP_MS = 60000;
constexpr auto PERIOD = std::chrono::milliseconds(1);

void say(const char* level, const std::string& text) {
  const std::string line = std::string(level) + " lumenport-stand-in -> " + text + "\r\n";
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

// The variable's value; false when it is not set (or set empty).
bool variable(const char* name, std::string& value) {
  const DWORD needed = GetEnvironmentVariableA(name, nullptr, 0);
  if (needed == 0) return false;
  value.assign(needed, '\0');
  const DWORD length = GetEnvironmentVariableA(name, value.data(), needed);
  value.resize(length < needed ? length : 0);
  return true;
}

struct Script {
  std::vector<scenario::Report> steps = scenario::sweep_reports();
  std::chrono::milliseconds step{DEFAULT_STEP_MS};
  scenario::Faults faults;
};

// The script from the environment, or what is wrong with it.
std::string read_script(Script& script) {
  std::string text;
  if (variable(STEP_VARIABLE, text)) {
    unsigned long ms = 0;
    bool good = !text.empty() && text.size() <= 5;
    for (const char c : text) {
      good = good && c >= '0' && c <= '9';
      if (good) ms = ms * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!good || ms < 1 || ms > MAX_STEP_MS) {
      return std::string(STEP_VARIABLE) + " takes a whole number of milliseconds from 1 to " +
             std::to_string(MAX_STEP_MS);
    }
    script.step = std::chrono::milliseconds(ms);
  }
  if (variable(FAULTS_VARIABLE, text)) {
    std::size_t from = 0;
    int entry = 0;
    while (from < text.size()) {
      const std::size_t end = text.find_first_of(", ", from);
      const std::string_view fault = std::string_view(text).substr(from, end == std::string::npos ? end : end - from);
      from = end == std::string::npos ? text.size() : end + 1;
      if (fault.empty()) continue;
      ++entry;
      if (std::string wrong = scenario::add_fault(fault, script.faults); !wrong.empty()) {
        return std::string(FAULTS_VARIABLE) + " takes " + scenario::FAULT_TAKES + ", separated by commas: its fault " +
               std::to_string(entry) + ": " + wrong;
      }
    }
  }
  return {};
}

// ---- the block and the sweep ----

std::mutex init_lock;
bool initialized = false;
// Set once by chuni_io_jvs_init and kept until the process ends, as the
// library keeps its block: never destroyed, so nothing is torn down at exit
// under a thread that still plays.
std::atomic<std::uint8_t*> report_base{nullptr};
Script* script = nullptr;

void store(std::uint8_t* base, const scenario::Report& report) {
  for (std::size_t i = 0; i < report.size(); ++i) block::store_byte(base + i, report[i]);
}

// One report a millisecond, the step's with the faults over it, as the
// controller sends them.
void play(std::uint8_t* base, Clock::time_point start, scenario::FaultOverlay overlay) {
  for (;;) {
    std::this_thread::sleep_for(PERIOD);
    const Clock::time_point now = Clock::now();
    const auto step = static_cast<std::size_t>((now - start) / script->step) % script->steps.size();
    scenario::Report report = script->steps[step];
    overlay.apply(report, now);
    store(base, report);
  }
}

lumenport::HResult initialize() {
  std::lock_guard<std::mutex> lock(init_lock);
  if (initialized) return lumenport::S_OK_RESULT;
  auto* wanted = new Script;
  if (std::string wrong = read_script(*wanted); !wrong.empty()) {
    delete wanted;
    say("ERROR", wrong);
    return lumenport::E_FAIL_RESULT;
  }
  // One writer of the block in the machine at a time, as the library keeps it.
  auto writer = block::WriterLock::take(block::SHARED_INPUT_ID);
  if (!writer) {
    delete wanted;
    say("ERROR", writer.error().lock_held_elsewhere()
                     ? "another program writes the shared input block (a game, lumenport-panel --host)"
                     : "cannot take the shared input block's writer lock: " + writer.error().display());
    return lumenport::E_FAIL_RESULT;
  }
  auto obtained = block::obtain_shared_input(block::Ownership::Owned);
  if (!obtained) {
    delete wanted;
    say("ERROR", "Could not obtain shared memory for controller input: " + obtained.error());
    return lumenport::E_FAIL_RESULT;
  }
  new block::WriterLock(std::move(writer).value());
  std::uint8_t* base = (new block::SharedInputHandle(std::move(obtained).value()))->base();
  script = wanted;

  // The first report before the first poll; then one a millisecond.
  const Clock::time_point start = Clock::now();
  scenario::FaultOverlay overlay(script->faults);
  scenario::Report first = script->steps[0];
  overlay.apply(first, start);
  store(base, first);
  std::thread(play, base, start, overlay).detach();
  report_base.store(base, std::memory_order_release);
  initialized = true;
  say("INFO", "playing the sweep (cells 0 to 31, test, service, sensors 0 to 5), " +
                  std::to_string(script->step.count()) + " ms a step; faults: " + scenario::fault_text(script->faults));
  return lumenport::S_OK_RESULT;
}

// ---- the slider ----

std::mutex slider_lock;  // held by start and stop
std::thread* slider_thread = nullptr;
std::atomic<bool> slider_running{false};

void feed_slider(chuni_io_slider_callback_t callback, const std::uint8_t* base) {
  Clock::time_point next = Clock::now();
  while (slider_running.load(std::memory_order_acquire)) {
    std::uint8_t cells[zv1::SLIDER_CELLS];
    zv1::decode_slider([base](std::uint32_t offset) { return block::load_byte(base + offset); },
                       block::SHARED_INPUT_SIZE, cells);
    callback(cells);
    next += PERIOD;
    const Clock::time_point now = Clock::now();
    // Late by more than a few periods: on from now, not a burst of calls.
    if (now > next + 4 * PERIOD) next = now;
    std::this_thread::sleep_until(next);
  }
}

// ---- the LEDs ----

struct LedCount {
  std::atomic<std::uint64_t> updates{0};
  std::atomic<bool> last_dark{false};

  void count(const std::uint8_t* rgb, std::size_t length) {
    bool dark = true;
    for (std::size_t i = 0; i < length; ++i) dark = dark && rgb[i] == 0;
    last_dark.store(dark, std::memory_order_relaxed);
    updates.fetch_add(1, std::memory_order_relaxed);
  }
};
LedCount slider_leds, board_leds[2];

// The game's colour buffers as far as the library reads them.
constexpr std::size_t BOARD_BYTES = zv1::BOARD_SOURCE_OFFSETS[1] + zv1::BYTES_PER_LED;

void say_led_counts() {
  const std::uint64_t slider = slider_leds.updates.load(), board0 = board_leds[0].updates.load(),
                      board1 = board_leds[1].updates.load();
  bool dark = true;
  for (const LedCount* count : {&slider_leds, &board_leds[0], &board_leds[1]}) {
    dark = dark && (count->updates.load() == 0 || count->last_dark.load());
  }
  say("INFO", "LED updates: slider " + std::to_string(slider) + ", board 0 " + std::to_string(board0) + ", board 1 " +
                  std::to_string(board1) + "; " +
                  (dark ? "the last of each turned every LED off" : "the last did not turn every LED off"));
}

}  // namespace

extern "C" int __stdcall DllMain(void* /*module*/, std::uint32_t reason, void* /*reserved*/) {
  if (reason == lumenport::PROCESS_DETACH && initialized) say_led_counts();
  return 1;
}

std::uint16_t chuni_io_get_api_version(void) { return lumenport::API_VERSION; }

lumenport::HResult chuni_io_jvs_init(void) {
  try {
    return initialize();
  } catch (...) {
    say("ERROR", "Could not initialize: out of memory");
    return lumenport::E_FAIL_RESULT;
  }
}

void chuni_io_jvs_poll(std::uint8_t* opbtn, std::uint8_t* beams) {
  const std::uint8_t* base = report_base.load(std::memory_order_acquire);
  if (opbtn == nullptr || beams == nullptr || base == nullptr) return;
  const std::uint8_t buttons = block::load_byte(base + zv1::BUTTON_OFFSET);
  const std::uint8_t sensors = block::load_byte(base + zv1::SENSOR_HIGH_OFFSET);
  *opbtn = zv1::buttons_from_report(buttons);
  *beams = zv1::sensors_from_report(buttons, sensors);
}

// No coin slot: the counter stays at 0.
void chuni_io_jvs_read_coin_counter(std::uint16_t* total) {
  if (total != nullptr && report_base.load(std::memory_order_acquire) != nullptr) *total = 0;
}

lumenport::HResult chuni_io_slider_init(void) { return lumenport::S_OK_RESULT; }

void chuni_io_slider_start(chuni_io_slider_callback_t callback) {
  std::lock_guard<std::mutex> lock(slider_lock);
  const std::uint8_t* base = report_base.load(std::memory_order_acquire);
  if (callback == nullptr || base == nullptr || slider_thread != nullptr) return;
  slider_running.store(true, std::memory_order_release);
  slider_thread = new std::thread(feed_slider, callback, base);
}

void chuni_io_slider_stop(void) {
  std::lock_guard<std::mutex> lock(slider_lock);
  if (slider_thread == nullptr) return;
  slider_running.store(false, std::memory_order_release);
  slider_thread->join();
  delete slider_thread;
  slider_thread = nullptr;
}

void chuni_io_slider_set_leds(const std::uint8_t* rgb) {
  if (rgb != nullptr) slider_leds.count(rgb, zv1::SLIDER_SECTION_LENGTH);
}

lumenport::HResult chuni_io_led_init(void) { return lumenport::S_OK_RESULT; }

void chuni_io_led_set_colors(std::uint8_t board, const std::uint8_t* rgb) {
  if (rgb != nullptr && board < 2) board_leds[board].count(rgb, BOARD_BYTES);
}

// `lumenport-panel --host [DLL]`: loads the library with the system's loader
// and drives it through its exports as a game's host does, showing what the
// game would see and sending LED patterns back to the controller. The loading,
// the slider callback and the LED calls are shared with --test.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/zidozuze_v1_led.hpp"
#include "exports.hpp"
#include "panel.hpp"
#include "result.hpp"

namespace lumenport::panel {

// The host mode's synopsis ("lumenport-panel --host ...", with its line feed)
// and its usage lines, for the panel's usage text.
extern const char HOST_SYNOPSIS[];
extern const char HOST_USAGE[];

// Runs the host mode with the arguments that follow `--host` (argv[first] on);
// returns the process's exit code.
int host_main(int argc, char** argv, int first);

// ---- what --host and --test share ------------------------------------------------

using Clock = std::chrono::steady_clock;

// The library's exports, found by name as a host finds them, of the types the
// library declares.
struct HostExports {
  decltype(&chuni_io_get_api_version) get_api_version = nullptr;
  decltype(&chuni_io_jvs_init) jvs_init = nullptr;
  decltype(&chuni_io_jvs_poll) jvs_poll = nullptr;
  decltype(&chuni_io_jvs_read_coin_counter) read_coin_counter = nullptr;
  decltype(&chuni_io_slider_init) slider_init = nullptr;
  decltype(&chuni_io_slider_start) slider_start = nullptr;
  decltype(&chuni_io_slider_stop) slider_stop = nullptr;
  decltype(&chuni_io_slider_set_leds) slider_set_leds = nullptr;
  decltype(&chuni_io_led_init) led_init = nullptr;
  decltype(&chuni_io_led_set_colors) led_set_colors = nullptr;
};

// The library loaded and its controller open (chuni_io_jvs_init done).
struct HostLibrary {
  HostExports exports;
  std::string shown;  // its path and, for a Windows DLL, its product, version and bitness
  std::string note;   // about its version, when it is not the panel's
};

// Why it could not be: what goes to standard output (the "loaded" line unless
// it went already, the library's own lines) and the panel's message for
// standard error.
struct LibraryFailure {
  std::string out;
  std::string message;
};

// Loads the library at `path` as a host does, checks its exports and API
// version and runs chuni_io_jvs_init, after os::capture_library_output. With
// `say_loaded` the "loaded ..." line is written at once, before the init.
Result<HostLibrary, LibraryFailure> open_host_library(const std::string& path, bool say_loaded);

// The game's colour buffers as far as the library reads them: every slider LED,
// and a board's buffer up to the LED whose colour board 1 shows.
inline constexpr std::size_t SLIDER_BYTES = zidozuze_v1::SLIDER_SECTION_LENGTH;
inline constexpr std::size_t BOARD_BYTES = zidozuze_v1::BOARD_SOURCE_OFFSETS[1] + zidozuze_v1::BYTES_PER_LED;

struct Colours {
  std::array<std::uint8_t, SLIDER_BYTES> slider{};
  std::array<std::uint8_t, BOARD_BYTES> board0{};
  std::array<std::uint8_t, BOARD_BYTES> board1{};
};

// Every byte of a board's buffer in `colour` (the host's red, green, blue order).
void fill_board(std::array<std::uint8_t, BOARD_BYTES>& board, std::array<std::uint8_t, 3> colour);
// One update: the slider, then board 0, then board 1, as three LED calls (three frames).
void send_colours(const HostExports& exports, const Colours& colours);

// Sends the LEDs from a thread of its own, as a game does: an update (three
// LED calls, each of which may wait for its transfer up to the library's 20 ms
// timeout) about every 33 ms, the colours taken from `pattern` on that thread
// just before each. Kept off the loop that polls, where the calls would hide
// short changes.
class LedSender {
 public:
  using Pattern = std::function<Colours()>;
  LedSender() = default;
  LedSender(const LedSender&) = delete;
  LedSender& operator=(const LedSender&) = delete;
  ~LedSender() { stop(); }

  void start(const HostExports& exports, Pattern pattern);
  // The update under way is finished (all three of its frames), then no more
  // come. Idempotent.
  void stop();
  // The frames sent so far: three an update.
  std::uint64_t frames() const { return frames_.load(std::memory_order_relaxed); }

 private:
  void run(const HostExports& exports, const Pattern& pattern);

  std::thread thread_;
  std::mutex lock_;
  std::condition_variable stop_asked_;
  bool stopping_ = false;  // under lock_
  std::atomic<std::uint64_t> frames_{0};
};

// One change of the cells, as the slider callback saw it.
struct CellChange {
  Clock::time_point at{};
  Cells cells{};
};

// The slider callback both modes hand the library. It keeps every change of
// the cells with its time, and does no more than a copy under a lock: a slow
// callback would lose the slider thread its raised priority.
void on_slider(const std::uint8_t* state);
// The changes the callback kept since the last call, oldest first, into
// `changes` (given room for them all first, so that nothing is allocated while
// the callback waits); returns how many it had no room for.
std::uint64_t take_cell_changes(std::vector<CellChange>& changes);
// The cells the callback saw last.
Cells latest_cells();

}  // namespace lumenport::panel

#include "host.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/zidozuze_v1_led.hpp"
#include "exports.hpp"
#include "failure_text.hpp"
#include "host_dll.hpp"
#include "lumenport_version.hpp"
#include "os.hpp"
#include "panel.hpp"
#include "pe_file.hpp"
#include "platform.hpp"
#include "record_texts.hpp"
#include "result.hpp"
#include "text.hpp"

namespace lumenport::panel {

// The usage texts say how this build names the library and how a run ends.
#if defined(_WIN32)
#define HOST_LIBRARY_ARGUMENT "DLL"
// These macros must expand to string literals, because HOST_SYNOPSIS and HOST_USAGE join them to
// the text around them at compile time.
#define HOST_DEFAULT_LIBRARY LUMENPORT_DLL_NAME
#define HOST_RUN_ENDS "q, Ctrl+C or when the console closes"
#else
#define HOST_LIBRARY_ARGUMENT "LIBRARY"
#define HOST_DEFAULT_LIBRARY "liblumenport.so"
#define HOST_RUN_ENDS "q, Ctrl+C, SIGTERM or SIGHUP"
#endif

// Ends in a line feed so that host_main can print HOST_USAGE straight after it.
const char HOST_SYNOPSIS[] = "lumenport-panel --host [--plain] [--seconds N] [--leds NAME] [" HOST_LIBRARY_ARGUMENT "]\n";

const char HOST_USAGE[] =
    "  --host [OPTIONS] [" HOST_LIBRARY_ARGUMENT "]\n"
    "               load the library (default: " HOST_DEFAULT_LIBRARY " beside the panel) as a\n"
    "               game's host does and show what the game sees; keys o, w, r, t pick\n"
    "               the LEDs: off, white, rainbow, touched cells; q or Ctrl+C quits\n"
    "    --plain        plain lines instead of the live view: one for every change of the\n"
    "                   input, one a second with the slider's timing and the LED frames\n"
    "    --seconds N    stop after N seconds (else at " HOST_RUN_ENDS ")\n"
    "    --leds NAME    the LED pattern to start with: off, white, rainbow or touched\n"
    "                   (default)\n";

namespace {

using zidozuze_v1::SLIDER_LEDS;

// The shortest gap between two sends, so about 30 sends a second at most.
constexpr auto LED_PERIOD = std::chrono::milliseconds(33);
// How long the slider must stay quiet after chuni_io_slider_stop.
constexpr auto STOP_QUIET = std::chrono::milliseconds(50);
constexpr std::size_t LOG_ROWS = 5;

// The order must match LED_NAMES: name_of indexes the names with the enum's value, parse casts a
// found position back to Leds, and frame() compares the two.
enum class Leds { Off, White, Rainbow, Touched };
constexpr std::array<const char*, 4> LED_NAMES = {"off", "white", "rainbow", "touched"};

const char* name_of(Leds leds) { return LED_NAMES[static_cast<std::size_t>(leds)]; }

struct Options {
  // Empty until an argument names a library; host_main then puts the default path in.
  std::string library;
  bool plain = false;
  // Empty means no time limit; zero is a valid limit and ends the run before the first poll.
  std::optional<double> seconds;
  Leds leds = Leds::Touched;
};

// How many changes of the cells the callback keeps for the main loop: the loop
// takes them every millisecond, so this is seconds of changes at the callback's
// pace, for an output that stops taking lines for a while.
constexpr std::size_t KEPT_CHANGES = 4096;

// What the slider callback saw, from the library's slider thread. The callback
// keeps each change of the cells with its time, so that the main loop shows
// every one even when it meets several at once; it does no more than a copy
// under the lock (a slow callback would lose the slider thread its raise).
struct SliderSeen {
  Cells cells{};
  std::uint64_t calls = 0;
  std::uint64_t changes = 0;
  Clock::time_point last{};
  std::vector<double> periods_ms;  // since the main loop last took them
  std::array<CellChange, KEPT_CHANGES> kept{};  // a ring, oldest at `first`
  std::size_t first = 0, count = 0;
  std::uint64_t dropped = 0;  // changes the ring had no room for
};

// Guards slider_seen. Both live outside HostRun because the callback receives nothing but the
// state pointer and so cannot be told which object to fill.
std::mutex slider_lock;
SliderSeen slider_seen;

}  // namespace

void on_slider(const std::uint8_t* state) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(slider_lock);
  // --host takes the periods every second; a mode that takes none keeps a bounded few.
  if (slider_seen.calls != 0 && slider_seen.periods_ms.size() < KEPT_CHANGES) {
    slider_seen.periods_ms.push_back(std::chrono::duration<double, std::milli>(now - slider_seen.last).count());
  }
  slider_seen.last = now;
  ++slider_seen.calls;
  if (!std::equal(slider_seen.cells.begin(), slider_seen.cells.end(), state)) {
    std::copy(state, state + slider_seen.cells.size(), slider_seen.cells.begin());
    ++slider_seen.changes;
    if (slider_seen.count == KEPT_CHANGES) {
      ++slider_seen.dropped;
    } else {
      CellChange& change = slider_seen.kept[(slider_seen.first + slider_seen.count++) % KEPT_CHANGES];
      change.at = now;
      change.cells = slider_seen.cells;
    }
  }
}

std::uint64_t take_cell_changes(std::vector<CellChange>& changes) {
  changes.clear();
  changes.reserve(KEPT_CHANGES);
  std::lock_guard<std::mutex> lock(slider_lock);
  for (std::size_t i = 0; i < slider_seen.count; ++i) {
    changes.push_back(slider_seen.kept[(slider_seen.first + i) % KEPT_CHANGES]);
  }
  slider_seen.first = (slider_seen.first + slider_seen.count) % KEPT_CHANGES;
  slider_seen.count = 0;
  const std::uint64_t dropped = slider_seen.dropped;
  slider_seen.dropped = 0;
  return dropped;
}

Cells latest_cells() {
  std::lock_guard<std::mutex> lock(slider_lock);
  return slider_seen.cells;
}

namespace {

void say_error(const std::string& text) { os::write_error("lumenport-panel: " + text + "\n"); }

// F is deduced from the slot, so the address gets the slot's own function type and no name can be
// cast to another's signature by a slip in a separate type argument.
template <class F>
bool take_export(void* library, const char* name, F& slot, std::string& missing) {
  slot = reinterpret_cast<F>(os::find_export(library, name));
  if (slot == nullptr) missing += std::string(missing.empty() ? "" : ", ") + name;
  return slot != nullptr;
}

std::optional<HostExports> find_exports(void* library, std::string& missing) {
  HostExports e;
  take_export(library, "chuni_io_get_api_version", e.get_api_version, missing);
  take_export(library, "chuni_io_jvs_init", e.jvs_init, missing);
  take_export(library, "chuni_io_jvs_poll", e.jvs_poll, missing);
  take_export(library, "chuni_io_jvs_read_coin_counter", e.read_coin_counter, missing);
  take_export(library, "chuni_io_slider_init", e.slider_init, missing);
  take_export(library, "chuni_io_slider_start", e.slider_start, missing);
  take_export(library, "chuni_io_slider_stop", e.slider_stop, missing);
  take_export(library, "chuni_io_slider_set_leds", e.slider_set_leds, missing);
  take_export(library, "chuni_io_led_init", e.led_init, missing);
  take_export(library, "chuni_io_led_set_colors", e.led_set_colors, missing);
  if (!missing.empty()) return std::nullopt;
  return e;
}

// ---- LED patterns ---------------------------------------------------------------

std::array<std::uint8_t, 3> hue(double turn) {
  turn -= std::floor(turn);
  double h = turn * 6.0;
  // The remainder matters when rounding makes turn exactly 1.0, as for a tiny negative input: h is
  // then 6.0, and sector 6 becomes sector 0, the same colour as turn 0.
  int sector = static_cast<int>(h) % 6;
  auto up = static_cast<std::uint8_t>(std::lround(255.0 * (h - std::floor(h))));
  auto down = static_cast<std::uint8_t>(255 - up);
  switch (sector) {
    case 0: return {255, up, 0};
    case 1: return {down, 255, 0};
    case 2: return {0, 255, up};
    case 3: return {0, down, 255};
    case 4: return {up, 0, 255};
    default: return {255, 0, down};
  }
}

}  // namespace

// Repeats the three bytes through the buffer, which gives each LED the same colour as long as an
// LED takes three bytes.
void fill_board(std::array<std::uint8_t, BOARD_BYTES>& board, std::array<std::uint8_t, 3> colour) {
  for (std::size_t i = 0; i < board.size(); ++i) board[i] = colour[i % 3];
}

void send_colours(const HostExports& exports, const Colours& c) {
  exports.slider_set_leds(c.slider.data());
  exports.led_set_colors(0, c.board0.data());
  exports.led_set_colors(1, c.board1.data());
}

void LedSender::start(const HostExports& exports, Pattern pattern) {
  thread_ = std::thread([this, &exports, pattern = std::move(pattern)] { run(exports, pattern); });
}

void LedSender::run(const HostExports& exports, const Pattern& pattern) {
  std::unique_lock<std::mutex> lock(lock_);
  while (!stopping_) {
    lock.unlock();
    const Clock::time_point began = Clock::now();
    send_colours(exports, pattern());
    frames_.fetch_add(3, std::memory_order_relaxed);
    lock.lock();
    stop_asked_.wait_until(lock, began + LED_PERIOD, [this] { return stopping_; });
  }
}

void LedSender::stop() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    stopping_ = true;
  }
  stop_asked_.notify_all();
  if (thread_.joinable()) thread_.join();
}

namespace {

// The host's colour buffers for `leds` at `seconds` since the start. Slider LED
// i lights for touched cell i; the boards light while any cell is touched.
Colours colours_for(Leds leds, const Cells& cells, double seconds) {
  Colours c;
  switch (leds) {
    case Leds::Off: break;
    case Leds::White:
      c.slider.fill(0xFF);
      c.board0.fill(0xFF);
      c.board1.fill(0xFF);
      break;
    case Leds::Rainbow:
      // One turn across the slider, moving once round every two seconds.
      for (std::size_t led = 0; led < SLIDER_LEDS; ++led) {
        // At one second LED 0 has turn 0.5, which gives {0, 255, 255}; at two seconds it is back
        // at {255, 0, 0}.
        auto colour = hue(static_cast<double>(led) / SLIDER_LEDS + seconds / 2.0);
        std::copy(colour.begin(), colour.end(), c.slider.begin() + static_cast<std::ptrdiff_t>(3 * led));
      }
      fill_board(c.board0, hue(seconds / 2.0));
      // Half a turn ahead, so the two boards show opposite colours.
      fill_board(c.board1, hue(seconds / 2.0 + 0.5));
      break;
    case Leds::Touched: {
      bool any = false;
      for (std::size_t led = 0; led < SLIDER_LEDS; ++led) {
        if (cells[led] == 0) continue;
        std::fill_n(c.slider.begin() + static_cast<std::ptrdiff_t>(3 * led), 3, std::uint8_t{0xFF});
        any = true;
      }
      // The loop looks at the first SLIDER_LEDS cells. The last cell is tested apart, so that a
      // touch there lights the boards even if it has no LED of its own.
      any = any || cells.back() != 0;
      if (any) {
        c.board0.fill(0xFF);
        c.board1.fill(0xFF);
      }
      break;
    }
  }
  return c;
}

// ---- what the game sees ------------------------------------------------------------

// What the game sees, with the coin counter it reads.
struct Input {
  GameInput game;
  std::uint16_t coins = 0;
  // Compares buttons, sensors, cells and coins together; run() uses it to decide whether there is
  // something new to print.
  bool operator==(const Input&) const = default;
};

struct Timing {
  std::uint64_t calls = 0;
  double median_ms = 0;
  double worst_ms = 0;
};

// Reorders the caller's vector, which take_second has already taken for itself. With an even count
// the upper middle value is the median: 1, 2, 3, 4 gives 3. Without periods both times stay 0
// while the calls are still reported.
Timing timing_of(std::vector<double>& periods, std::uint64_t calls) {
  Timing t;
  t.calls = calls;
  if (periods.empty()) return t;
  auto middle = periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2);
  std::nth_element(periods.begin(), middle, periods.end());
  t.median_ms = *middle;
  t.worst_ms = *std::max_element(periods.begin(), periods.end());
  return t;
}

// `value` as "0x" and `digits` lower-case hex digits.
std::string hex_code(std::uint32_t value, int digits) { return "0x" + hex_digits(value, digits); }

// `format` must hold exactly one conversion, and it must be one for a double.
std::string fixed(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// ---- the run -------------------------------------------------------------------------

// The figures of the last whole second, from the running totals: the slider's
// timing, the changes of the input (the slider's cells, seen by its callback,
// and the values the game polls) and the LED buffers handed to the library.
class Rates {
 public:
  void count_poll_change() { ++poll_changes_; }

  // Once a second: what came since the last call, with the LED frames sent so far.
  void take_second(std::uint64_t frames) {
    std::vector<double> periods;
    std::uint64_t calls = 0, changes = 0;
    {
      std::lock_guard<std::mutex> lock(slider_lock);
      periods.swap(slider_seen.periods_ms);
      calls = slider_seen.calls;
      changes = slider_seen.changes;
    }
    timing_ = timing_of(periods, calls - calls_before_);
    calls_before_ = calls;
    changes_per_second_ = (changes - slider_changes_before_) + poll_changes_;
    slider_changes_before_ = changes;
    poll_changes_ = 0;
    frames_per_second_ = frames - frames_before_;
    frames_before_ = frames;
  }

  const Timing& timing() const { return timing_; }
  std::uint64_t changes_per_second() const { return changes_per_second_; }
  std::uint64_t frames_per_second() const { return frames_per_second_; }

 private:
  std::uint64_t poll_changes_ = 0;
  std::uint64_t slider_changes_before_ = 0;
  std::uint64_t calls_before_ = 0;
  std::uint64_t frames_before_ = 0;
  Timing timing_{};
  std::uint64_t changes_per_second_ = 0;
  std::uint64_t frames_per_second_ = 0;
};

// One run of --host: the start, then a pass about once a millisecond (the
// library's output, the keys, the game's poll with the cells' changes, the
// figures of each second, the live view's frame), then the stop. The LEDs are
// sent from a thread of their own, as a game sends them from its own: each
// update takes three calls that may each wait for a transfer (up to the
// library's 20 ms timeout), which would hide short changes of the poll.
class HostRun {
 public:
  HostRun(const Options& options, const HostExports& exports, std::string library, std::string note)
      : options_(options), x_(exports), library_(std::move(library)), note_(std::move(note)), leds_(options.leds) {}

  int run() {
    start();
    Clock::time_point next_frame = start_, next_second = start_ + std::chrono::seconds(1);
    while (!os::interrupted() && output_ok_ && !quit_) {
      const Clock::time_point now = Clock::now();
      if (options_.seconds && seconds_since_start(now) >= *options_.seconds) break;
      forward_library_output();
      read_keys();
      poll();
      if (now >= next_second) {
        next_second += std::chrono::seconds(1);
        rates_.take_second(leds_sent_.frames());
        if (options_.plain) out(rate_line(now));
      }
      if (!options_.plain && now >= next_frame) {
        next_frame = now + FRAME_PERIOD;
        draw();
      }
      platform::sleep_ms(1);
    }
    platform::restore_timer_resolution();
    return stop();
  }

 private:
  // ---- the start -------------------------------------------------------------------

  // The slider and the LEDs set up and the slider started, as a game starts.
  void start() {
    start_ = Clock::now();
    x_.slider_init();
    x_.led_init();
    x_.slider_start(on_slider);
    leds_sent_.start(x_, [this] { return colours_for(leds_.load(), latest_cells(), seconds_since_start(Clock::now())); });
    if (options_.plain) {
      out("slider started; LEDs " + std::string(name_of(leds_.load())) + "\n");
    } else {
      os::enter_keys();
      output_ok_ = os::enter_screen() && output_ok_;
    }
    platform::raise_timer_resolution();
  }

  // ---- each pass -------------------------------------------------------------------

  // After one failed write nothing more is tried: an output that took nothing
  // once (a full pipe after Ctrl+C) would keep the stop waiting.
  void out(const std::string& text) { output_ok_ = output_ok_ && os::write_out(text); }

  double seconds_since_start(Clock::time_point now) const {
    return std::chrono::duration<double>(now - start_).count();
  }

  // The library's whole lines: printed as they come in the plain form, kept for
  // the rows below the live view.
  void forward_library_output() {
    // May end in the middle of a line. With "one\ntw" waiting, "one" goes out now and "tw" stays
    // in pending_ until its line feed arrives.
    pending_ += os::take_library_output();
    std::size_t end = pending_.rfind('\n');
    if (end == std::string::npos) return;
    std::string lines = pending_.substr(0, end + 1);
    pending_.erase(0, end + 1);
    if (options_.plain) {
      out(lines);
      return;
    }
    std::size_t from = 0;
    for (std::size_t feed = lines.find('\n'); feed != std::string::npos; feed = lines.find('\n', from)) {
      std::string line = lines.substr(from, feed - from);
      // Drops the carriage return of a Windows line end, which would otherwise move the cursor
      // within the drawn row.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      log_rows_.push_back(line);
      if (log_rows_.size() > LOG_ROWS) log_rows_.pop_front();
      from = feed + 1;
    }
  }

  void read_keys() {
    if (options_.plain) return;
    for (char key = os::read_key(); key != 0; key = os::read_key()) {
      // Letters only: the library reads the digits 1, 2 and 3 as the test,
      // service and coin keys by default, from whatever window has the focus.
      switch (key) {
        case 'o': leds_.store(Leds::Off); break;
        case 'w': leds_.store(Leds::White); break;
        case 'r': leds_.store(Leds::Rainbow); break;
        case 't': leds_.store(Leds::Touched); break;
        case 'q': quit_ = true; break;
        default: break;
      }
    }
  }

  // The game's poll of the buttons, the sensors and the coin counter, after
  // the changes of the cells the slider callback saw since the last pass: a
  // plain line for every change, with the time it was seen.
  void poll() {
    const std::uint64_t dropped = take_cell_changes(cell_changes_);
    const Clock::time_point now = Clock::now();
    Input in;
    in.coins = coins_;
    x_.jvs_poll(&in.game.buttons, &in.game.sensors);
    x_.read_coin_counter(&in.coins);
    coins_ = in.coins;
    if (!polled_) {
      // The first line: everything as it stands.
      if (!cell_changes_.empty()) in.game.cells = cell_changes_.back().cells;
      input_ = in;
      polled_ = true;
      if (options_.plain) out(input_line(now));
      return;
    }
    if (dropped != 0 && options_.plain) {
      out("note: " + std::to_string(dropped) +
          " changes of the cells not shown: the output was not taking lines fast enough\n");
    }
    // The cells changed before this poll, under the buttons and sensors polled last.
    for (const CellChange& change : cell_changes_) {
      if (change.cells == input_.game.cells) continue;
      input_.game.cells = change.cells;
      if (options_.plain) out(input_line(change.at));
    }
    in.game.cells = input_.game.cells;
    // The slider's own changes are counted by its callback.
    if (in != input_) {
      rates_.count_poll_change();
      input_ = in;
      if (options_.plain) out(input_line(now));
    }
  }

  void draw() {
    // After a change of the terminal's size the screen is cleared first.
    const TerminalSize size = os::terminal_size().value_or(TerminalSize{});
    output_ok_ = output_ok_ && os::draw_screen(screen_.draw(frame(), size));
  }

  // ---- the lines and the view ------------------------------------------------------

  std::string stamp(Clock::time_point now) const { return fixed("%10.3f", seconds_since_start(now)) + " s  "; }

  std::string input_line(Clock::time_point now) const {
    return "input " + stamp(now) + "buttons " + buttons_text(input_.game) + "  sensors " + sensors_text(input_.game) +
           "  coins " + std::to_string(input_.coins) + "  cells " + cells_text(input_.game.cells) + "\n";
  }

  std::string slider_text() const {
    const Timing& timing = rates_.timing();
    return std::to_string(timing.calls) + " calls, period median " + fixed("%.2f", timing.median_ms) +
           " ms, worst " + fixed("%.2f", timing.worst_ms) + " ms";
  }

  std::string rate_line(Clock::time_point now) const {
    return "second" + stamp(now) + "slider " + slider_text() + "  changes " +
           std::to_string(rates_.changes_per_second()) + "  leds " + name_of(leds_.load()) + " " +
           std::to_string(rates_.frames_per_second()) + " frames\n";
  }

  std::vector<std::string> frame() const {
    std::vector<std::string> rows = {title() + " --host    Ctrl+C quits", row("library", library_)};
    if (!note_.empty()) rows.push_back(row("note", note_));
    std::vector<std::string> input = input_rows(input_.game, Ruler::Shown);
    input.front() += "    coins " + std::to_string(input_.coins);
    rows.insert(rows.end(), input.begin(), input.end());
    rows.push_back(row("slider", slider_text() + " in the last second"));
    rows.push_back(row("changes", std::to_string(rates_.changes_per_second()) + " per second"));
    std::string leds;
    for (std::size_t i = 0; i < LED_NAMES.size(); ++i) {
      bool on = static_cast<std::size_t>(leds_.load()) == i;
      if (!leds.empty()) leds += ' ';
      leds += std::string(on ? "[" : " ") + LED_NAMES[i][0] + " " + LED_NAMES[i] + (on ? "]" : " ");
    }
    leds += "  " + std::to_string(rates_.frames_per_second()) + " frames a second";
    rows.push_back(row("leds", leds));
    rows.emplace_back();
    for (const std::string& line : log_rows_) rows.push_back(line);
    return rows;
  }

  // ---- the stop --------------------------------------------------------------------

  // The slider callback's calls when chuni_io_slider_stop has returned, and
  // STOP_QUIET later.
  struct StopCalls {
    std::uint64_t at_stop = 0;
    std::uint64_t after = 0;
  };

  StopCalls stop_slider() {
    StopCalls calls;
    x_.slider_stop();
    {
      std::lock_guard<std::mutex> lock(slider_lock);
      calls.at_stop = slider_seen.calls;
    }
    platform::sleep_ms(static_cast<std::uint32_t>(STOP_QUIET.count()));
    {
      std::lock_guard<std::mutex> lock(slider_lock);
      calls.after = slider_seen.calls;
    }
    return calls;
  }

  // Ctrl+C, the end of --seconds or a failed write: the LED updates end (the
  // one under way sent whole), the slider stops, then all LEDs go off, as a
  // game that ends does.
  int stop() {
    leds_sent_.stop();
    const StopCalls calls = stop_slider();
    send_colours(x_, Colours{});
    if (!options_.plain) {
      os::leave_screen();
      os::leave_terminal();
    }
    forward_library_output();
    const bool quiet = calls.after == calls.at_stop;
    std::string summary = "stopped: slider stopped after " + std::to_string(calls.at_stop) + " calls" +
                          (quiet ? "" : ", but " + std::to_string(calls.after - calls.at_stop) +
                                            " more came after chuni_io_slider_stop") +
                          "; all LEDs off\n";
    out(summary);
    os::end_capture();
    if (!quiet) return 1;
    if (!output_ok_) {
      say_error("cannot write to standard output");
      return 1;
    }
    return 0;
  }

  const Options& options_;
  const HostExports& x_;
  std::string library_;
  std::string note_;  // about the library's version, when it is not the panel's
  std::atomic<Leds> leds_;  // the main loop picks it, the LED thread reads it
  Clock::time_point start_{};
  // What the game polled last, and whether it has polled yet.
  Input input_{};
  bool polled_ = false;
  std::uint16_t coins_ = 0;
  Rates rates_;
  std::deque<std::string> log_rows_;
  std::string pending_;  // the library's output after its last whole line
  bool output_ok_ = true;
  bool quit_ = false;
  Screen screen_;
  std::vector<CellChange> cell_changes_;  // taken from the callback each pass
  LedSender leds_sent_;
};

constexpr char RUN_CHECK_NEXT[] =
    "Run lumenport-panel --check next (in the game's folder): it checks the controller, its driver and the setup "
    "one by one.";

// " (PRODUCT VERSION, NN-bit)" of a Windows DLL, from its file: which lumenport
// the game runs. Empty for anything else (natively, the shared object).
std::string dll_identity(const std::string& path) {
  PeFacts facts;
  try {
    facts = read_pe_file(path);
  } catch (const std::exception&) {
    return {};
  }
  if (facts.status != PeStatus::Dll) return {};
  std::string identity = facts.product_name.value_or("no product name");
  if (facts.product_version) identity += " " + *facts.product_version;
  return " (" + identity + ", " + std::to_string(facts.bits) + "-bit)";
}

// What --host says of a lumenport DLL of another version than the panel's;
// empty for any other library.
std::string dll_version_note(const std::string& path) {
  try {
    return version_note(read_pe_file(path), path);
  } catch (const std::exception&) {
    return {};
  }
}

// The library writes its record from a thread of its own: waits until a whole
// line has come and nothing more follows for a moment, at most a second.
std::string library_lines_after_failure() {
  std::string lines;
  // Bounds the wait when the library writes nothing or leaves its last line unfinished. In the
  // first case the full second passes and the result is empty.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
  Clock::time_point quiet_since = Clock::now();
  while (Clock::now() < deadline) {
    std::string more = os::take_library_output();
    if (!more.empty()) {
      lines += more;
      // Each new piece restarts the 50 ms of quiet, so several lines in quick succession are
      // collected together.
      quiet_since = Clock::now();
    } else if (!lines.empty() && lines.back() == '\n' && Clock::now() - quiet_since > std::chrono::milliseconds(50)) {
      break;
    }
    platform::sleep_ms(5);
  }
  return lines;
}

// The options, or what is wrong with them.
Result<Options, std::string> parse(int argc, char** argv, int first) {
  Options options;
  for (int i = first; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--plain") {
      options.plain = true;
    } else if (argument == "--seconds" && i + 1 < argc) {
      char* end = nullptr;
      double seconds = std::strtod(argv[++i], &end);
      if (end == argv[i] || *end != '\0' || !(seconds >= 0) || seconds > 1e6) {
        return failure("--seconds takes a number from 0 to 1000000, not '" + std::string(argv[i]) + "'");
      }
      options.seconds = seconds;
    } else if (argument == "--leds" && i + 1 < argc) {
      std::string_view name = argv[++i];
      auto found = std::find(LED_NAMES.begin(), LED_NAMES.end(), name);
      if (found == LED_NAMES.end()) {
        return failure("unknown --leds value '" + std::string(name) + "' (off, white, rainbow or touched)");
      }
      options.leds = static_cast<Leds>(found - LED_NAMES.begin());
    } else if (!argument.empty() && argument[0] != '-' && options.library.empty()) {
      options.library = std::string(argument);
    } else if (!argument.empty() && argument[0] != '-') {
      return failure("one library only, not also '" + std::string(argument) + "'");
    } else {
      return failure("unknown option '" + std::string(argument) + "'");
    }
  }
  return options;
}

}  // namespace

Result<HostLibrary, LibraryFailure> open_host_library(const std::string& path, bool say_loaded) {
  auto fail = [](const std::string& message) {
    return failure(LibraryFailure{{}, message + "\n" + RUN_CHECK_NEXT});
  };
  std::string load_error;
  void* library = os::load_library(path, load_error);
  if (library == nullptr) return fail("cannot load " + path + ": " + load_error);
  std::string missing;
  std::optional<HostExports> exports = find_exports(library, missing);
  if (!exports) return fail(path + " is not a host's I/O library: it lacks " + missing);
  const std::uint16_t version = exports->get_api_version();
  if (version != API_VERSION) {
    return fail(path + " has API version " + hex_code(version, 4) + ", a host of this game expects " +
                hex_code(API_VERSION, 4));
  }
  const std::string note = dll_version_note(path);
  // Which library it is, with its version (and how it differs from the
  // panel's): the first lines of the plain form, and the first of what the
  // live view leaves when the start fails.
  const std::string loaded = "loaded " + path + dll_identity(path) + ", API version " + hex_code(version, 4) + "\n" +
                             (note.empty() ? "" : "note: " + note + "\n");
  if (say_loaded) os::write_out(loaded);

  const HResult init = exports->jvs_init();
  if (init != S_OK_RESULT) {
    std::string lines = library_lines_after_failure();
    std::string message = "chuni_io_jvs_init failed (" + hex_code(static_cast<std::uint32_t>(init), 8) + ")";
    if (lines.find(" -> ") == std::string::npos) {
      message += "; the library wrote no line (is LUMENPORT_LOG filtering it out?)";
    } else {
      message += ": the library's line above says why";
    }
    if (lines.find(failure_message(records::CONTROLLER_NOT_INITIALIZED, zidozuze_v1::UsbError::Busy)) !=
        std::string::npos) {
      message +=
          "\nAnother program holds the controller: is the game (or another lumenport-panel --host) running?"
          " Then lumenport-panel without options shows what it receives.";
    }
    if (lines.find(failure_message(records::CONTROLLER_NOT_INITIALIZED, records::INPUT_IN_USE)) != std::string::npos) {
      message +=
          "\nA game (or another lumenport-panel --host) on this PC is using the controller input: close it first."
          " lumenport-panel without options shows what it receives.";
    }
    // The record's text goes on past the constant, with the lock file's path.
    std::string lock_unusable = failure_message(records::CONTROLLER_NOT_INITIALIZED, records::INPUT_LOCK_UNUSABLE);
    lock_unusable.pop_back();
    if (lines.find(lock_unusable) != std::string::npos) {
      message +=
          "\nThe file that keeps two games off one controller input cannot be used: do what the library's line above"
          " says, then try again.";
    }
    return failure(LibraryFailure{say_loaded ? lines : loaded + lines, message + "\n" + RUN_CHECK_NEXT});
  }
  return HostLibrary{*exports, path + dll_identity(path), note};
}

int host_main(int argc, char** argv, int first) {
  Result<Options, std::string> parsed = parse(argc, argv, first);
  if (!parsed) {
    say_error("bad --host arguments: " + parsed.error() + "\nusage: " + HOST_SYNOPSIS + HOST_USAGE);
    return 2;
  }
  Options options = parsed.value();
  if (options.library.empty()) options.library = os::default_library_path();
  os::install_interrupt_handlers();
  if (!options.plain) {
    if (std::optional<std::string> error = os::enter_terminal()) {
      say_error(*error + "; use --host --plain");
      return 2;
    }
  }
  // The library's log lines go to the standard output: they are taken aside so
  // that they show below the live view, or between whole lines of the plain form.
  if (std::optional<std::string> error = os::capture_library_output()) {
    os::leave_terminal();
    say_error(*error);
    return 1;
  }
  Result<HostLibrary, LibraryFailure> opened = open_host_library(options.library, options.plain);
  if (!opened) {
    os::end_capture();
    os::leave_terminal();
    if (!opened.error().out.empty()) os::write_out(opened.error().out);
    say_error(opened.error().message);
    return 1;
  }
  if (options.plain) os::write_out("chuni_io_jvs_init: ok, the controller is open\n");
  const HostLibrary& library = opened.value();
  return HostRun(options, library.exports, library.shown, library.note).run();
}

}  // namespace lumenport::panel

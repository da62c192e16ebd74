#include "host.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_os.hpp"
#include "lumenport_version.hpp"
#include "panel.hpp"
#include "platform.hpp"

namespace lumenport::panel {

#if defined(_WIN32)
const char HOST_USAGE[] =
    "  --host [OPTIONS] [DLL]\n"
    "               load the library (default: " LUMENPORT_DLL_NAME " beside the panel) as a\n"
    "               game's host does and show what the game sees; keys o, w, r, t pick\n"
    "               the LEDs: off, white, rainbow, touched cells; q or Ctrl+C quits\n"
    "    --plain        plain lines instead of the live view: one for every change of the\n"
    "                   input, one a second with the slider's timing and the LED frames\n"
    "    --seconds N    stop after N seconds (else at q, Ctrl+C or when the console closes)\n"
    "    --leds NAME    the LED pattern to start with: off, white, rainbow or touched\n"
    "                   (default)\n";
#else
const char HOST_USAGE[] =
    "  --host [OPTIONS] [LIBRARY]\n"
    "               load the library (default: liblumenport.so beside the panel) as a\n"
    "               game's host does and show what the game sees; keys o, w, r, t pick\n"
    "               the LEDs: off, white, rainbow, touched cells; q or Ctrl+C quits\n"
    "    --plain        plain lines instead of the live view: one for every change of the\n"
    "                   input, one a second with the slider's timing and the LED frames\n"
    "    --seconds N    stop after N seconds (else at q, Ctrl+C, SIGTERM or SIGHUP)\n"
    "    --leds NAME    the LED pattern to start with: off, white, rainbow or touched\n"
    "                   (default)\n";
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t CELLS = 32;
using Cells = std::array<std::uint8_t, CELLS>;

constexpr std::uint16_t HOST_API_VERSION = 0x0102;
constexpr std::int32_t S_OK_CODE = 0;
// The game's buffers: 31 slider LEDs of 3 bytes; the boards' colour sits at LED
// 50 (board 0) and 60 (board 1) of a buffer of 61.
constexpr std::size_t SLIDER_LEDS = 31;
constexpr std::size_t BOARD_BYTES = 183;
constexpr auto LED_PERIOD = std::chrono::milliseconds(33);
constexpr auto FRAME_PERIOD = std::chrono::microseconds(16667);
// How long the slider must stay quiet after chuni_io_slider_stop.
constexpr auto STOP_QUIET = std::chrono::milliseconds(50);
constexpr std::size_t LOG_ROWS = 5;

enum class Leds { Off, White, Rainbow, Touched };
constexpr std::array<const char*, 4> LED_NAMES = {"off", "white", "rainbow", "touched"};

const char* name_of(Leds leds) { return LED_NAMES[static_cast<std::size_t>(leds)]; }

struct Options {
  std::string library;
  bool plain = false;
  std::optional<double> seconds;
  Leds leds = Leds::Touched;
};

// The library's exports, found by name as a host finds them.
struct Exports {
  std::uint16_t (*get_api_version)() = nullptr;
  std::int32_t (*jvs_init)() = nullptr;
  void (*jvs_poll)(std::uint8_t*, std::uint8_t*) = nullptr;
  void (*read_coin_counter)(std::uint16_t*) = nullptr;
  std::int32_t (*slider_init)() = nullptr;
  void (*slider_start)(void (*)(const std::uint8_t*)) = nullptr;
  void (*slider_stop)() = nullptr;
  void (*slider_set_leds)(const std::uint8_t*) = nullptr;
  std::int32_t (*led_init)() = nullptr;
  void (*led_set_colors)(std::uint8_t, const std::uint8_t*) = nullptr;
};

// What the slider callback saw, from the library's slider thread.
struct SliderSeen {
  Cells cells{};
  std::uint64_t calls = 0;
  std::uint64_t changes = 0;
  Clock::time_point last{};
  std::vector<double> periods_ms;  // since the main loop last took them
};

std::mutex slider_lock;
SliderSeen slider_seen;

void on_slider(const std::uint8_t* state) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(slider_lock);
  if (slider_seen.calls != 0) {
    slider_seen.periods_ms.push_back(std::chrono::duration<double, std::milli>(now - slider_seen.last).count());
  }
  slider_seen.last = now;
  ++slider_seen.calls;
  if (!std::equal(slider_seen.cells.begin(), slider_seen.cells.end(), state)) {
    std::copy(state, state + CELLS, slider_seen.cells.begin());
    ++slider_seen.changes;
  }
}

void say_error(const std::string& text) { write_error("lumenport-panel: " + text + "\n"); }

template <class F>
bool find(void* library, const char* name, F& slot, std::string& missing) {
  slot = reinterpret_cast<F>(host_os::find_export(library, name));
  if (slot == nullptr) missing += std::string(missing.empty() ? "" : ", ") + name;
  return slot != nullptr;
}

std::optional<Exports> find_exports(void* library, std::string& missing) {
  Exports e;
  find(library, "chuni_io_get_api_version", e.get_api_version, missing);
  find(library, "chuni_io_jvs_init", e.jvs_init, missing);
  find(library, "chuni_io_jvs_poll", e.jvs_poll, missing);
  find(library, "chuni_io_jvs_read_coin_counter", e.read_coin_counter, missing);
  find(library, "chuni_io_slider_init", e.slider_init, missing);
  find(library, "chuni_io_slider_start", e.slider_start, missing);
  find(library, "chuni_io_slider_stop", e.slider_stop, missing);
  find(library, "chuni_io_slider_set_leds", e.slider_set_leds, missing);
  find(library, "chuni_io_led_init", e.led_init, missing);
  find(library, "chuni_io_led_set_colors", e.led_set_colors, missing);
  if (!missing.empty()) return std::nullopt;
  return e;
}

// ---- LED patterns ---------------------------------------------------------------

struct Colours {
  std::array<std::uint8_t, 3 * SLIDER_LEDS> slider{};
  std::array<std::uint8_t, BOARD_BYTES> board0{};
  std::array<std::uint8_t, BOARD_BYTES> board1{};
};

std::array<std::uint8_t, 3> hue(double turn) {
  turn -= std::floor(turn);
  double h = turn * 6.0;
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

void fill_board(std::array<std::uint8_t, BOARD_BYTES>& board, std::array<std::uint8_t, 3> colour) {
  for (std::size_t i = 0; i < board.size(); ++i) board[i] = colour[i % 3];
}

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
        auto colour = hue(static_cast<double>(led) / SLIDER_LEDS + seconds / 2.0);
        std::copy(colour.begin(), colour.end(), c.slider.begin() + static_cast<std::ptrdiff_t>(3 * led));
      }
      fill_board(c.board0, hue(seconds / 2.0));
      fill_board(c.board1, hue(seconds / 2.0 + 0.5));
      break;
    case Leds::Touched: {
      bool any = false;
      for (std::size_t led = 0; led < SLIDER_LEDS; ++led) {
        if (cells[led] == 0) continue;
        std::fill_n(c.slider.begin() + static_cast<std::ptrdiff_t>(3 * led), 3, std::uint8_t{0xFF});
        any = true;
      }
      any = any || cells[CELLS - 1] != 0;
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

struct Input {
  std::uint8_t buttons = 0;
  std::uint8_t sensors = 0;
  std::uint16_t coins = 0;
  Cells cells{};
  bool operator==(const Input&) const = default;
};

const char* box(bool on) { return on ? "[x]" : "[ ]"; }

std::string buttons_text(const Input& in) {
  return std::string("test ") + box((in.buttons & HOST_TEST_BUTTON) != 0) + "  service " +
         box((in.buttons & HOST_SERVICE_BUTTON) != 0);
}

std::string sensors_text(const Input& in) {
  std::string text;
  for (int bit = 0; bit < 6; ++bit) {
    if (bit != 0) text += ' ';
    text += static_cast<char>('0' + bit);
    text += box(((in.sensors >> bit) & 1u) != 0);
  }
  return text;
}

std::string cells_text(const Cells& cells) {
  std::string text;
  for (std::uint8_t cell : cells) text += cell != 0 ? '#' : '.';
  return text;
}

struct Timing {
  std::uint64_t calls = 0;
  double median_ms = 0;
  double worst_ms = 0;
};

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

std::string fixed(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// ---- the run -------------------------------------------------------------------------

class HostRun {
 public:
  HostRun(const Options& options, const Exports& exports, std::string library)
      : options_(options), x_(exports), library_(std::move(library)), leds_(options.leds) {}

  int run() {
    start_ = Clock::now();
    x_.slider_init();
    x_.led_init();
    x_.slider_start(on_slider);
    if (options_.plain) {
      out("slider started; LEDs " + std::string(name_of(leds_)) + "\n");
    } else {
      host_os::enter_keys();
      out("\x1b[?1049h\x1b[?25l\x1b[0m\x1b[2J");
    }
    begin_fine_timing();
    Clock::time_point next_led = start_, next_frame = start_, next_second = start_ + std::chrono::seconds(1);
    bool first = true;
    while (!interrupted() && output_ok_ && !quit_) {
      const Clock::time_point now = Clock::now();
      if (options_.seconds && std::chrono::duration<double>(now - start_).count() >= *options_.seconds) break;
      forward_library_output();
      read_keys();

      Input in;
      in.coins = coins_;
      x_.jvs_poll(&in.buttons, &in.sensors);
      x_.read_coin_counter(&in.coins);
      coins_ = in.coins;
      {
        std::lock_guard<std::mutex> lock(slider_lock);
        in.cells = slider_seen.cells;
      }
      if (first || in.buttons != input_.buttons || in.sensors != input_.sensors || in.coins != input_.coins) {
        if (!first) ++poll_changes_;
      }
      if (first || in != input_) {
        input_ = in;
        if (options_.plain) out(input_line(now));
      }
      first = false;

      if (now >= next_led) {
        next_led = now + LED_PERIOD;
        send(colours_for(leds_, input_.cells, std::chrono::duration<double>(now - start_).count()));
      }
      if (now >= next_second) {
        next_second += std::chrono::seconds(1);
        take_second();
        if (options_.plain) out(rate_line(now));
      }
      if (!options_.plain && now >= next_frame) {
        next_frame = now + FRAME_PERIOD;
        // After a change of the terminal's size the screen is cleared first.
        const TerminalSize size = host_os::terminal_size().value_or(TerminalSize{});
        out(screen(frame(), size, drawn_size_ != size));
        drawn_size_ = size;
      }
      platform::sleep_ms(1);
    }
    end_fine_timing();
    return stop();
  }

 private:
  // After one failed write nothing more is tried: an output that took nothing
  // once (a full pipe after Ctrl+C) would keep the stop waiting.
  void out(const std::string& text) { output_ok_ = output_ok_ && host_os::write_terminal(text); }

  void send(const Colours& c) {
    x_.slider_set_leds(c.slider.data());
    x_.led_set_colors(0, c.board0.data());
    x_.led_set_colors(1, c.board1.data());
    frames_ += 3;
  }

  void read_keys() {
    if (options_.plain) return;
    for (char key = host_os::read_key(); key != 0; key = host_os::read_key()) {
      // Letters only: the library reads the digits 1, 2 and 3 as the test,
      // service and coin keys by default, from whatever window has the focus.
      switch (key) {
        case 'o': leds_ = Leds::Off; break;
        case 'w': leds_ = Leds::White; break;
        case 'r': leds_ = Leds::Rainbow; break;
        case 't': leds_ = Leds::Touched; break;
        case 'q': quit_ = true; break;
        default: break;
      }
    }
  }

  // The library's whole lines: printed as they come in the plain form, kept for
  // the rows below the live view.
  void forward_library_output() {
    pending_ += host_os::take_library_output();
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
      if (!line.empty() && line.back() == '\r') line.pop_back();
      log_rows_.push_back(line);
      if (log_rows_.size() > LOG_ROWS) log_rows_.pop_front();
      from = feed + 1;
    }
  }

  void take_second() {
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
    frames_per_second_ = frames_ - frames_before_;
    frames_before_ = frames_;
  }

  std::string stamp(Clock::time_point now) const {
    return fixed("%10.3f", std::chrono::duration<double>(now - start_).count()) + " s  ";
  }

  std::string input_line(Clock::time_point now) const {
    return "input " + stamp(now) + "buttons " + buttons_text(input_) + "  sensors " + sensors_text(input_) +
           "  coins " + std::to_string(input_.coins) + "  cells " + cells_text(input_.cells) + "\n";
  }

  std::string slider_text() const {
    return std::to_string(timing_.calls) + " calls, period median " + fixed("%.2f", timing_.median_ms) +
           " ms, worst " + fixed("%.2f", timing_.worst_ms) + " ms";
  }

  std::string rate_line(Clock::time_point now) const {
    return "second" + stamp(now) + "slider " + slider_text() + "  changes " + std::to_string(changes_per_second_) +
           "  leds " + name_of(leds_) + " " + std::to_string(frames_per_second_) + " frames\n";
  }

  std::vector<std::string> frame() const {
    std::vector<std::string> rows;
    rows.push_back(std::string("lumenport-panel ") + LUMENPORT_VERSION + " --host    Ctrl+C quits");
    rows.push_back("library  " + library_);
    rows.push_back("buttons  " + buttons_text(input_) + "    coins " + std::to_string(input_.coins));
    rows.push_back("sensors  " + sensors_text(input_));
    rows.push_back("         0       8       16      24    31");
    rows.push_back("cells    " + cells_text(input_.cells));
    rows.push_back("slider   " + slider_text() + " in the last second");
    rows.push_back("changes  " + std::to_string(changes_per_second_) + " per second");
    std::string leds = "leds    ";
    for (std::size_t i = 0; i < LED_NAMES.size(); ++i) {
      bool on = static_cast<std::size_t>(leds_) == i;
      leds += std::string(" ") + (on ? "[" : " ") + LED_NAMES[i][0] + " " + LED_NAMES[i] + (on ? "]" : " ");
    }
    leds += "  " + std::to_string(frames_per_second_) + " frames a second";
    rows.push_back(leds);
    rows.emplace_back();
    for (const std::string& line : log_rows_) rows.push_back(line);
    return rows;
  }

  // Ctrl+C, the end of --seconds or a failed write: the slider stops, then all
  // LEDs go off, as a game that ends does.
  int stop() {
    x_.slider_stop();
    std::uint64_t calls_at_stop = 0;
    {
      std::lock_guard<std::mutex> lock(slider_lock);
      calls_at_stop = slider_seen.calls;
    }
    platform::sleep_ms(static_cast<std::uint32_t>(STOP_QUIET.count()));
    std::uint64_t calls_after = 0;
    {
      std::lock_guard<std::mutex> lock(slider_lock);
      calls_after = slider_seen.calls;
    }
    send(Colours{});
    if (!options_.plain) {
      out("\x1b[0m\x1b[?25h\x1b[?1049l");
      host_os::leave_keys();
      leave_terminal();
    }
    forward_library_output();
    const bool quiet = calls_after == calls_at_stop;
    std::string summary = "stopped: slider stopped after " + std::to_string(calls_at_stop) + " calls" +
                          (quiet ? "" : ", but " + std::to_string(calls_after - calls_at_stop) +
                                            " more came after chuni_io_slider_stop") +
                          "; all LEDs off\n";
    out(summary);
    host_os::end_capture();
    if (!quiet) return 1;
    if (!output_ok_) {
      say_error("cannot write to standard output");
      return 1;
    }
    return 0;
  }

  const Options& options_;
  const Exports& x_;
  std::string library_;
  Leds leds_;
  Clock::time_point start_{};
  Input input_{};
  std::uint16_t coins_ = 0;
  std::uint64_t poll_changes_ = 0;
  std::uint64_t changes_per_second_ = 0;
  std::uint64_t slider_changes_before_ = 0;
  std::uint64_t calls_before_ = 0;
  std::uint64_t frames_ = 0, frames_before_ = 0, frames_per_second_ = 0;
  Timing timing_{};
  std::deque<std::string> log_rows_;
  std::string pending_;
  bool output_ok_ = true;
  bool quit_ = false;
  std::optional<TerminalSize> drawn_size_;  // of the last frame drawn
};

// The library writes its record from a thread of its own: waits until a whole
// line has come and nothing more follows for a moment, at most a second.
std::string library_lines_after_failure() {
  std::string lines;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
  Clock::time_point quiet_since = Clock::now();
  while (Clock::now() < deadline) {
    std::string more = host_os::take_library_output();
    if (!more.empty()) {
      lines += more;
      quiet_since = Clock::now();
    } else if (!lines.empty() && lines.back() == '\n' && Clock::now() - quiet_since > std::chrono::milliseconds(50)) {
      break;
    }
    platform::sleep_ms(5);
  }
  return lines;
}

std::optional<Options> parse(int argc, char** argv, int first) {
  Options options;
  for (int i = first; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--plain") {
      options.plain = true;
    } else if (argument == "--seconds" && i + 1 < argc) {
      char* end = nullptr;
      double seconds = std::strtod(argv[++i], &end);
      if (end == argv[i] || *end != '\0' || !(seconds >= 0) || seconds > 1e6) return std::nullopt;
      options.seconds = seconds;
    } else if (argument == "--leds" && i + 1 < argc) {
      std::string_view name = argv[++i];
      auto found = std::find(LED_NAMES.begin(), LED_NAMES.end(), name);
      if (found == LED_NAMES.end()) return std::nullopt;
      options.leds = static_cast<Leds>(found - LED_NAMES.begin());
    } else if (!argument.empty() && argument[0] != '-' && options.library.empty()) {
      options.library = std::string(argument);
    } else {
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace

int host_main(int argc, char** argv, int first) {
  std::optional<Options> parsed = parse(argc, argv, first);
  if (!parsed) {
#if defined(_WIN32)
    constexpr char SYNOPSIS[] = "usage: lumenport-panel --host [--plain] [--seconds N] [--leds NAME] [DLL]\n";
#else
    constexpr char SYNOPSIS[] = "usage: lumenport-panel --host [--plain] [--seconds N] [--leds NAME] [LIBRARY]\n";
#endif
    say_error("bad --host arguments\n" + std::string(SYNOPSIS) + HOST_USAGE);
    return 2;
  }
  Options options = *parsed;
  if (options.library.empty()) options.library = host_os::default_library_path();
  install_interrupt_handlers();
  if (!options.plain) {
    if (std::optional<std::string> error = enter_terminal()) {
      say_error(*error + "; use --host --plain");
      return 2;
    }
  }
  // The library's log lines go to the standard output: they are taken aside so
  // that they show below the live view, or between whole lines of the plain form.
  if (std::optional<std::string> error = host_os::capture_library_output()) {
    leave_terminal();
    say_error(*error);
    return 1;
  }
  auto fail = [&](const std::string& message) {
    host_os::end_capture();
    leave_terminal();
    say_error(message);
    return 1;
  };

  std::string load_error;
  void* library = host_os::load_library(options.library, load_error);
  if (library == nullptr) return fail("cannot load " + options.library + ": " + load_error);
  std::string missing;
  std::optional<Exports> exports = find_exports(library, missing);
  if (!exports) return fail(options.library + " is not a host's I/O library: it lacks " + missing);
  const std::uint16_t version = exports->get_api_version();
  char version_text[8];
  std::snprintf(version_text, sizeof version_text, "0x%04x", version);
  if (version != HOST_API_VERSION) {
    return fail(options.library + " has API version " + version_text + ", a host of this game expects 0x0102");
  }
  if (options.plain) host_os::write_terminal("loaded " + options.library + ", API version " + version_text + "\n");

  const std::int32_t init = exports->jvs_init();
  if (init != S_OK_CODE) {
    std::string lines = library_lines_after_failure();
    host_os::end_capture();
    leave_terminal();
    host_os::write_terminal(lines);
    char code[16];
    std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(init));
    std::string message = std::string("chuni_io_jvs_init failed (") + code + ")";
    if (lines.find(" -> ") == std::string::npos) {
      message += "; the library wrote no line (is LUMENPORT_LOG off?)";
    } else {
      message += ": the library's line above says why";
    }
    if (lines.find("Could not initialize controller: Busy") != std::string::npos) {
      message +=
          "\nAnother program holds the controller: is the game (or another lumenport-panel --host) running?"
          " Then lumenport-panel without options shows what it receives.";
    }
    say_error(message);
    return 1;
  }
  if (options.plain) host_os::write_terminal("chuni_io_jvs_init: ok, the controller is open\n");
  return HostRun(options, *exports, options.library).run();
}

}  // namespace lumenport::panel

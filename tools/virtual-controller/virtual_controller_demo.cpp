// virtual-controller: the library serving a host from the emulated slider
// controller, with no hardware. The controller plays a script (a sweep across the
// 32 slider cells, the test and service buttons, each sensor, then a coin key on
// the keyboard) and each step prints what the host sees through the exported
// functions, while every step also sends one LED frame back down the wire.
//
// Needs umockdev's preload library: run it through umockdev-wrapper (or run.sh).
// Exits 0 when every step showed what was played and every frame arrived.
//
// With --serve it plays the controller for another program instead, e.g. a host
// that loads the library (`lumenport-panel --host`): the command after `--` runs
// as a child under the same emulated bus while the controller streams the sweep
// (or one fixed report, --report HEX) over and over, with the faults --fault
// gives it (scenario.hpp); afterwards it tells what came down the wire. Ctrl+C
// is the command's to handle: the controller keeps serving until the command
// has ended. Exits with the command's code, or 1 when a transfer was no whole
// LED frame or the last update did not turn every LED off.
//
// With --replay FILE it serves the command in the same way from a recording
// that lumenport-panel --record made (replay.cpp), instead of the sweep.
//
// A bad command line (an unknown option, a value that is not what its option
// takes) is named on standard error and ends with exit code 2, before anything
// is emulated; --help says what each option takes.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "ascii.hpp"
#include "backends/zidozuze_v1_report.hpp"
#include "exports.hpp"
#include "io_context.hpp"
#include "platform.hpp"
#include "platform_testing.hpp"
#include "replay.hpp"
#include "shared_input.hpp"
#include "virtual_controller.hpp"

namespace {

namespace zv1 = lumenport::zidozuze_v1;
using lumenport::virtual_controller::VirtualController;
namespace scenario = lumenport::virtual_controller;
using Clock = std::chrono::steady_clock;
using Report = std::array<std::uint8_t, lumenport::shared_block::SHARED_INPUT_SIZE>;
using Cells = std::array<std::uint8_t, zv1::SLIDER_CELLS>;

// How long a step may take to show up before it counts as not seen.
constexpr auto SETTLE_LIMIT = std::chrono::seconds(1);

struct Options {
  int step_ms = 50;
  bool quiet = false;
  bool serve = false;
  bool help = false;
  std::optional<Report> report;  // --serve: this report instead of the sweep
  scenario::Faults faults;       // --serve: laid over every report
  std::optional<std::string> replay;  // --replay: this recording instead of the sweep
  std::vector<char*> command;
};

struct Step {
  std::string label;
  Report report{};
  Cells cells{};
  std::uint8_t buttons = 0;
  std::uint8_t sensors = 0;
  bool coin_key = false;
  std::uint16_t coins = 0;
};

// What the host saw at one moment.
struct Seen {
  Cells cells{};
  std::uint8_t buttons = 0;
  std::uint8_t sensors = 0;
  std::uint16_t coins = 0;
  bool matches(const Step& step) const {
    return cells == step.cells && buttons == step.buttons && sensors == step.sensors && coins == step.coins;
  }
};

// The slider thread's latest cells.
std::mutex slider_lock;
Cells slider_cells{};
bool slider_called = false;

void on_slider(const std::uint8_t* state) {
  std::lock_guard<std::mutex> lock(slider_lock);
  std::memcpy(slider_cells.data(), state, slider_cells.size());
  slider_called = true;
}

// The script is built through the backend's own decoding, searched backwards, so
// the report layout exists in one place only.
std::uint32_t slider_bit_for_cell(std::uint32_t cell) {
  for (std::uint32_t bit = 0; bit < zv1::SLIDER_CELLS; ++bit) {
    if (zv1::slider_cell(bit) == cell) return bit;
  }
  std::fprintf(stderr, "no slider bit shows cell %u\n", cell);
  std::exit(1);
}

// Sets the one bit of report bytes 3 and 4 that the host sees as exactly
// `buttons` and `sensors` (one of them nonzero, so no slider bit of byte 4 fits).
void set_flag_for(Report& report, std::uint8_t buttons, std::uint8_t sensors) {
  for (unsigned bit = 0; bit < 16; ++bit) {
    const auto byte3 = static_cast<std::uint8_t>(bit < 8 ? 1u << bit : 0);
    const auto byte4 = static_cast<std::uint8_t>(bit >= 8 ? 1u << (bit - 8) : 0);
    if (zv1::buttons_from_report(byte3) == buttons && zv1::sensors_from_report(byte3, byte4) == sensors) {
      report[zv1::BUTTON_OFFSET] |= byte3;
      report[zv1::SENSOR_HIGH_OFFSET] |= byte4;
      return;
    }
  }
  std::fprintf(stderr, "no report bit shows buttons 0x%02x sensors 0x%02x\n", buttons, sensors);
  std::exit(1);
}

std::vector<Step> build_script() {
  std::vector<Step> steps;
  char label[32];
  for (std::uint32_t cell = 0; cell < zv1::SLIDER_CELLS; ++cell) {
    Step step;
    const std::uint32_t bit = slider_bit_for_cell(cell);
    std::snprintf(label, sizeof label, "cell %u (bit %u)", cell, bit);
    step.label = label;
    step.report[zv1::slider_bit_offset(bit)] |= static_cast<std::uint8_t>(1u << zv1::slider_bit_shift(bit));
    step.cells[cell] = zv1::CELL_TOUCHED;
    steps.push_back(step);
  }
  for (auto [name, buttons] : {std::pair<const char*, std::uint8_t>{"test button", lumenport::HOST_TEST_BUTTON},
                                 {"service button", lumenport::HOST_SERVICE_BUTTON}}) {
    Step step;
    step.label = name;
    step.buttons = buttons;
    set_flag_for(step.report, buttons, 0);
    steps.push_back(step);
  }
  for (unsigned sensor = 0; sensor < 6; ++sensor) {
    Step step;
    std::snprintf(label, sizeof label, "sensor %u", sensor);
    step.label = label;
    step.sensors = static_cast<std::uint8_t>(1u << sensor);
    set_flag_for(step.report, 0, step.sensors);
    steps.push_back(step);
  }
  Step coin;
  coin.label = "coin key";
  coin.coin_key = true;
  coin.coins = 1;
  steps.push_back(coin);
  return steps;
}

Seen look(std::uint16_t coins_before) {
  Seen seen;
  {
    std::lock_guard<std::mutex> lock(slider_lock);
    seen.cells = slider_cells;
  }
  chuni_io_jvs_poll(&seen.buttons, &seen.sensors);
  seen.coins = coins_before;
  chuni_io_jvs_read_coin_counter(&seen.coins);
  return seen;
}

std::string row(const Cells& cells) {
  std::string text;
  for (std::uint8_t cell : cells) text += cell != 0 ? '#' : '.';
  return text;
}

void print_seen(const Step& step, const Seen& seen, bool ok) {
  std::printf("%-16s |%s| buttons 0x%02x sensors 0x%02x coins %u%s\n", step.label.c_str(), row(seen.cells).c_str(),
              seen.buttons, seen.sensors, seen.coins, ok ? "" : "  <- expected something else");
  if (!ok) {
    std::printf("%-16s |%s| buttons 0x%02x sensors 0x%02x coins %u  (played)\n", "", row(step.cells).c_str(),
                step.buttons, step.sensors, step.coins);
  }
}

// The LEDs light up under the touched cells: slider LED n sits at cell n.
std::array<std::uint8_t, 93> led_colours(const Step& step) {
  std::array<std::uint8_t, 93> rgb{};
  for (std::size_t led = 0; led < 31; ++led) {
    rgb[3 * led] = step.cells[led] != 0 ? 0xFF : 0x10;
    rgb[3 * led + 2] = static_cast<std::uint8_t>(8 * led);
  }
  return rgb;
}

constexpr unsigned long MAX_STEP_MS = 60000;
constexpr std::size_t REPORT_DIGITS = 2 * lumenport::shared_block::SHARED_INPUT_SIZE;

// The character at `index` of an argument as an error message shows it, with
// its position counted from 1.
std::string character_at(std::string_view text, std::size_t index) {
  const auto byte = static_cast<unsigned char>(text[index]);
  char shown[64];
  if (byte >= 0x20 && byte < 0x7F) {
    std::snprintf(shown, sizeof shown, "'%c' at position %zu", byte, index + 1);
  } else {
    std::snprintf(shown, sizeof shown, "byte 0x%02x at position %zu", byte, index + 1);
  }
  return shown;
}

// A whole number from 0 to `max` in decimal digits and nothing else: no sign,
// no blanks, no base prefix, nothing after it (strtol and stoul take " 1", "-1"
// and "1g"). Returns what is wrong with `text`, or an empty string.
std::string parse_decimal(std::string_view text, unsigned long max, unsigned long& value) {
  if (text.empty()) return "it is empty";
  unsigned long number = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return "it has " + character_at(text, i) + ", not a digit";
    const auto digit = static_cast<unsigned long>(text[i] - '0');
    if (number > (max - digit) / 10) return "it is more than " + std::to_string(max);
    number = number * 10 + digit;
  }
  value = number;
  return {};
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One report as exactly two hex digits a byte, and nothing else. Returns what
// is wrong with `text`, or an empty string.
std::string parse_report(std::string_view text, Report& report) {
  if (text.size() != REPORT_DIGITS) {
    return "it has " + std::to_string(text.size()) + (text.size() == 1 ? " character" : " characters");
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hex_digit(text[i]) < 0) return "it has " + character_at(text, i) + ", not a hex digit";
  }
  for (std::size_t i = 0; i < report.size(); ++i) {
    report[i] = static_cast<std::uint8_t>(hex_digit(text[2 * i]) * 16 + hex_digit(text[2 * i + 1]));
  }
  return {};
}

// What each option takes, as --help and the errors say it.
const std::string STEP_MS_TAKES =
    "a whole number of milliseconds from 0 to " + std::to_string(MAX_STEP_MS);
const std::string REPORT_TAKES = std::to_string(REPORT_DIGITS) + " hex digits, the " +
                                 std::to_string(lumenport::shared_block::SHARED_INPUT_SIZE) + " bytes of one report";

void print_usage(std::FILE* to, const char* program) {
  std::fprintf(to,
               "usage: %s [--step-ms N] [--quiet]\n"
               "       %s --serve [--step-ms N] [--report HEX] [--fault KIND=N]... -- COMMAND [ARGS...]\n"
               "       %s --replay FILE -- COMMAND [ARGS...]\n",
               program, program, program);
}

void print_help(const char* program) {
  print_usage(stdout, program);
  std::printf(
      "\n"
      "Plays the emulated Zidozuze controller; runs under umockdev's preload\n"
      "(umockdev-wrapper, or tools/virtual-controller/run.sh).\n"
      "Without --serve: the library in this process serves a host from a scripted\n"
      "sweep (each slider cell, the test and service buttons, each air sensor, a\n"
      "coin key), one line for each step the host sees. Exit code 0 when every step\n"
      "was seen and every LED frame arrived, 1 otherwise.\n"
      "\n"
      "  --step-ms N    how long each step is held (default 50):\n"
      "                 %s\n"
      "  --quiet        only the steps the host did not see, and the summary line\n"
      "  --serve        play the controller for COMMAND, which runs as a child on the\n"
      "                 same emulated bus, until it ends; then say what came down the\n"
      "                 wire. Exit code: the command's, or 1 when the LED frames were\n"
      "                 not whole or the last did not turn every LED off\n"
      "  --report HEX   with --serve: this one report over and over instead of the\n"
      "                 sweep: %s,\n"
      "                 for example 0000001c04000000025aa5\n"
      "  --fault KIND=N\n"
      "                 with --serve, repeatable: the controller has this fault in every\n"
      "                 report: dead-cell (never touched), stuck-cell (touched from the\n"
      "                 first report on), noisy-cell (while its step touches it, touched\n"
      "                 and clear in turn every 2 ms, else clear) with N a cell from 0\n"
      "                 to 31, or dead-sensor (never blocked) with N a sensor from 0 to\n"
      "                 5; cells and sensors numbered as lumenport-panel shows them,\n"
      "                 cell 0 the leftmost; one fault a cell\n"
      "  --replay FILE  serve COMMAND as --serve does, from the recording FILE that\n"
      "                 lumenport-panel --record made: each report at its recorded\n"
      "                 time or, when the command reads late, at once, with the ones\n"
      "                 after it as far apart as recorded; none is dropped. The last\n"
      "                 report stays. A bad recording (cut short, another version,\n"
      "                 bad hex, ...) is named with its line, exit code 2, and\n"
      "                 nothing runs (docs/recording-format.md)\n"
      "  --help         this text\n"
      "\n"
      "A bad option is named on standard error, with exit code 2.\n",
      STEP_MS_TAKES.c_str(), REPORT_TAKES.c_str());
}

// Reads the command line into `options`. Returns what is wrong with it, or an
// empty string.
std::string parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // The option's value: the next argument, whatever it is.
    const auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    if (argument == "--help" || argument == "-h") {
      options.help = true;
      return {};
    } else if (argument == "--quiet") {
      options.quiet = true;
    } else if (argument == "--serve") {
      options.serve = true;
    } else if (argument == "--report") {
      const auto text = value();
      if (!text) return "--report needs a value: " + REPORT_TAKES;
      Report report{};
      if (std::string fault = parse_report(*text, report); !fault.empty()) {
        return "--report takes " + REPORT_TAKES + ", not " + lumenport::quoted_for_message(*text) + ": " + fault;
      }
      options.report = report;
    } else if (argument == "--fault") {
      const auto text = value();
      if (!text) return std::string("--fault needs a value: ") + scenario::FAULT_TAKES;
      if (std::string fault = scenario::add_fault(*text, options.faults); !fault.empty()) {
        return std::string("--fault takes ") + scenario::FAULT_TAKES + ", not " + lumenport::quoted_for_message(*text) + ": " + fault;
      }
    } else if (argument == "--replay") {
      const auto text = value();
      if (!text) return "--replay needs the FILE of a recording";
      options.replay = std::string(*text);
      options.serve = true;
    } else if (argument == "--step-ms") {
      const auto text = value();
      if (!text) return "--step-ms needs a value: " + STEP_MS_TAKES;
      unsigned long step_ms = 0;
      if (std::string fault = parse_decimal(*text, MAX_STEP_MS, step_ms); !fault.empty()) {
        return "--step-ms takes " + STEP_MS_TAKES + ", not " + lumenport::quoted_for_message(*text) + ": " + fault;
      }
      options.step_ms = static_cast<int>(step_ms);
    } else if (argument == "--") {
      if (!options.serve) return "a command after -- runs only with --serve, which must come before it";
      if (i + 1 >= argc) return "-- needs the command to run after it";
      options.command.assign(argv + i + 1, argv + argc);
      options.command.push_back(nullptr);
      break;
    } else {
      return "unknown option " + lumenport::quoted_for_message(argument);
    }
  }
  if (options.replay && options.report) return "--replay and --report both say what to send: give one of them";
  if (options.replay && options.command.empty()) return "--replay needs the command to run after --";
  if (options.serve && options.command.empty()) return "--serve needs the command to run after --";
  if (options.report && !options.serve) return "--report is for --serve only";
  if (options.faults.any() && !options.serve) return "--fault is for --serve only";
  return {};
}

// A directory of our own for the shared block and the testbed, so a run never
// meets another run's block.
std::string make_private_temp() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/virtual-controller-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return {};
  setenv("TMPDIR", pattern.c_str(), 1);
  return pattern;
}

// --serve: the controller for a child command, then what reached the wire.
int serve(VirtualController& vc, const Options& options, std::vector<VirtualController::PlayedReport> recording) {
  // The sweep without the scripted run's coin, which comes from this process's
  // keyboard, which the child does not read.
  std::vector<Report> reports;
  vc.set_faults(options.faults);
  if (options.replay) {
    lumenport::virtual_controller::start_replay(vc, std::move(recording));
  } else {
    reports = options.report ? std::vector<Report>{*options.report} : scenario::sweep_reports();
    vc.stream_reports(reports[0], std::chrono::milliseconds(1));
  }
  std::fflush(stdout);
  // Ctrl+C in a terminal reaches the whole foreground group: like system(), this
  // process ignores it while the command runs, so that the command ends as it
  // chooses and the controller is still there for its last LED frames and the
  // summary below. The command starts with the default handling.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction saved_int {}, saved_quit {};
  sigaction(SIGINT, &ignore, &saved_int);
  sigaction(SIGQUIT, &ignore, &saved_quit);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t child = -1;
  const int spawned = posix_spawnp(&child, options.command[0], nullptr, &attributes, options.command.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    sigaction(SIGINT, &saved_int, nullptr);
    sigaction(SIGQUIT, &saved_quit, nullptr);
    std::fprintf(stderr, "virtual-controller: cannot run %s\n", options.command[0]);
    return 127;
  }
  int status = 0;
  std::size_t next = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(options.replay ? 10 : options.step_ms));
    if (options.replay) continue;
    next = (next + 1) % reports.size();
    vc.stream_reports(reports[next], std::chrono::milliseconds(1));
  }
  sigaction(SIGINT, &saved_int, nullptr);
  sigaction(SIGQUIT, &saved_quit, nullptr);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  const auto transfers = vc.out_transfers();
  std::size_t whole = 0;
  for (const auto& transfer : transfers) {
    const bool ok = transfer.endpoint == VirtualController::OUT_ENDPOINT && transfer.data.size() == 240 &&
                    transfer.data[0] == 0x42 && transfer.data[1] == 0x4C && transfer.data[2] == 0x00;
    whole += ok ? 1 : 0;
  }
  // The last frame of an update that turns everything off carries no colour. A
  // command that sends no frame at all (a recorder) leaves nothing lit.
  bool last_off = true;
  for (std::size_t i = 3; !transfers.empty() && last_off && i < transfers.back().data.size(); ++i) {
    last_off = transfers.back().data[i] == 0;
  }
  std::printf("virtual-controller: %zu reports sent, %zu LED transfers arrived, %zu of them whole 240-byte frames; %s\n",
              vc.reports_delivered(), transfers.size(), whole,
              transfers.empty() ? "no LED was lit"
              : last_off        ? "the last one turned every LED off"
                                : "the last one did not turn every LED off");
  if (code != 0) return code;
  return whole == transfers.size() && last_off ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const std::string fault = parse_options(argc, argv, options); !fault.empty()) {
    std::fprintf(stderr, "virtual-controller: %s\n", fault.c_str());
    print_usage(stderr, argv[0]);
    std::fprintf(stderr, "%s --help says what each option takes.\n", argv[0]);
    return 2;
  }
  if (options.help) {
    print_help(argv[0]);
    return 0;
  }
  // The whole recording is read and checked before anything is emulated or run.
  std::vector<VirtualController::PlayedReport> recording;
  if (options.replay) {
    auto loaded = lumenport::virtual_controller::load_replay(*options.replay);
    if (!loaded) {
      std::fprintf(stderr, "virtual-controller: bad recording %s\n", loaded.error().c_str());
      return 2;
    }
    recording = std::move(loaded).value();
  }
  if (!VirtualController::preload_active()) {
    std::fprintf(stderr,
                 "virtual-controller emulates the controller through umockdev and must run under its preload:\n"
                 "  umockdev-wrapper %s [--step-ms N] [--quiet]\n"
                 "or tools/virtual-controller/run.sh [--step-ms N] [--quiet]\n",
                 argv[0]);
    return 2;
  }
  const std::string temp = make_private_temp();
  if (temp.empty()) {
    std::perror("virtual-controller: cannot create a temporary directory");
    return 1;
  }
  // Never destroyed: the library's input thread reads from it until the process ends.
  auto* vc = new VirtualController();
  const auto finish = [&](int code) {
    std::fflush(stdout);
    std::error_code ignored;
    std::filesystem::remove_all(temp, ignored);
    // Ends the process without destructors, so the emulated device is not taken
    // away under the input thread (whose read errors would close the output).
    std::_Exit(code);
  };

  const std::vector<Step> steps = build_script();
  if (options.serve) finish(serve(*vc, options, std::move(recording)));
  vc->stream_reports(Report{}, std::chrono::milliseconds(1));

  lumenport::on_process_attach();
  if (lumenport::HResult result = chuni_io_jvs_init(); result != 0) {
    std::fprintf(stderr, "chuni_io_jvs_init failed: 0x%08x\n", static_cast<unsigned>(result));
    finish(1);
  }
  if (chuni_io_led_init() != 0) {
    std::fprintf(stderr, "chuni_io_led_init failed\n");
    finish(1);
  }
  chuni_io_slider_start(on_slider);
  if (!options.quiet) {
    std::printf("%-16s  %-32s  (cells 0-31, '#' touched; bit: the report's slider bit)\n", "step", "slider");
  }

  const std::uint32_t coin_key = lumenport::key_bindings().coin;
  const std::size_t frames_before = vc->out_transfers().size();
  std::size_t frames_sent = 0;
  std::size_t steps_seen = 0;
  std::uint16_t coins = 0;
  for (const Step& step : steps) {
    vc->stream_reports(step.report, std::chrono::milliseconds(1));
    if (step.coin_key) lumenport::platform::set_key_state(coin_key, true);
    const auto rgb = led_colours(step);
    chuni_io_slider_set_leds(rgb.data());
    ++frames_sent;

    std::this_thread::sleep_for(std::chrono::milliseconds(options.step_ms));
    Seen seen = look(coins);
    for (auto deadline = Clock::now() + SETTLE_LIMIT; !seen.matches(step) && Clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      seen = look(coins);
    }
    coins = seen.coins;
    if (step.coin_key) {
      lumenport::platform::set_key_state(coin_key, false);
      chuni_io_jvs_read_coin_counter(&coins);
    }
    const bool ok = seen.matches(step);
    steps_seen += ok ? 1 : 0;
    if (!options.quiet || !ok) print_seen(step, seen, ok);
  }
  chuni_io_slider_stop();

  vc->wait_for_out_transfers(frames_before + frames_sent, std::chrono::seconds(2));
  std::size_t frames_arrived = 0;
  const auto transfers = vc->out_transfers();
  for (std::size_t i = frames_before; i < transfers.size(); ++i) {
    if (transfers[i].endpoint == VirtualController::OUT_ENDPOINT && transfers[i].data.size() == 240) ++frames_arrived;
  }
  bool called = false;
  {
    std::lock_guard<std::mutex> lock(slider_lock);
    called = slider_called;
  }

  const bool passed = steps_seen == steps.size() && frames_arrived == frames_sent && called;
  std::printf("%s: %zu of %zu steps seen by the host, %zu of %zu LED frames reached the wire\n",
              passed ? "ok" : "FAILED", steps_seen, steps.size(), frames_arrived, frames_sent);
  finish(passed ? 0 : 1);
}

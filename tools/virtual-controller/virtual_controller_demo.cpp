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
// (or one fixed report, --report HEX) over and over; afterwards it tells what came
// down the wire. Ctrl+C is the command's to handle: the controller keeps serving
// until the command has ended. Exits with the command's code, or 1 when a
// transfer was no whole LED frame or the last update did not turn every LED off.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "backends/zidozuze_v1_report.hpp"
#include "exports.hpp"
#include "io_context.hpp"
#include "platform.hpp"
#include "platform_testing.hpp"
#include "shared_input.hpp"
#include "virtual_controller.hpp"

namespace {

namespace zv1 = lumenport::zidozuze_v1;
using lumenport::test::VirtualController;
using Clock = std::chrono::steady_clock;
using Report = std::array<std::uint8_t, lumenport::shared_block::SHARED_INPUT_SIZE>;
using Cells = std::array<std::uint8_t, zv1::SLIDER_CELLS>;

// How long a step may take to show up before it counts as not seen.
constexpr auto SETTLE_LIMIT = std::chrono::seconds(1);

struct Options {
  int step_ms = 50;
  bool quiet = false;
  bool serve = false;
  std::string report_hex;  // --serve: this report instead of the sweep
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

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--quiet") {
      options.quiet = true;
    } else if (argument == "--serve") {
      options.serve = true;
    } else if (argument == "--report" && i + 1 < argc) {
      options.report_hex = argv[++i];
      if (options.report_hex.size() != 2 * lumenport::shared_block::SHARED_INPUT_SIZE) return false;
    } else if (argument == "--" && options.serve && i + 1 < argc) {
      options.command.assign(argv + i + 1, argv + argc);
      options.command.push_back(nullptr);
      return true;
    } else if (argument == "--step-ms" && i + 1 < argc) {
      char* end = nullptr;
      long value = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || value < 0 || value > 60000) return false;
      options.step_ms = static_cast<int>(value);
    } else {
      return false;
    }
  }
  return !options.serve;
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
int serve(VirtualController& vc, const Options& options, const std::vector<Step>& steps) {
  std::vector<Report> reports;
  if (!options.report_hex.empty()) {
    Report report{};
    for (std::size_t i = 0; i < report.size(); ++i) {
      report[i] = static_cast<std::uint8_t>(std::stoul(options.report_hex.substr(2 * i, 2), nullptr, 16));
    }
    reports.push_back(report);
  } else {
    // The coin comes from this process's keyboard, which the child does not read.
    for (const Step& step : steps) {
      if (!step.coin_key) reports.push_back(step.report);
    }
  }
  vc.stream_reports(reports[0], std::chrono::milliseconds(1));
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
    std::this_thread::sleep_for(std::chrono::milliseconds(options.step_ms));
    next = (next + 1) % reports.size();
    vc.stream_reports(reports[next], std::chrono::milliseconds(1));
  }
  sigaction(SIGINT, &saved_int, nullptr);
  sigaction(SIGQUIT, &saved_quit, nullptr);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  const auto transfers = vc.out_transfers();
  std::size_t whole = 0;
  for (const auto& transfer : transfers) {
    const bool ok = transfer.endpoint == VirtualController::kOutEndpoint && transfer.data.size() == 240 &&
                    transfer.data[0] == 0x42 && transfer.data[1] == 0x4C && transfer.data[2] == 0x00;
    whole += ok ? 1 : 0;
  }
  // The last frame of an update that turns everything off carries no colour.
  bool last_off = !transfers.empty();
  for (std::size_t i = 3; last_off && i < transfers.back().data.size(); ++i) last_off = transfers.back().data[i] == 0;
  std::printf("virtual-controller: %zu reports sent, %zu LED transfers arrived, %zu of them whole 240-byte frames; %s\n",
              vc.reports_delivered(), transfers.size(), whole,
              last_off ? "the last one turned every LED off" : "the last one did not turn every LED off");
  if (code != 0) return code;
  return whole == transfers.size() && last_off ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s [--step-ms N] [--quiet]\n"
                 "       %s --serve [--step-ms N] [--report HEX] -- COMMAND [ARGS...]\n",
                 argv[0], argv[0]);
    return 2;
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
  if (options.serve) finish(serve(*vc, options, steps));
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
    if (transfers[i].endpoint == VirtualController::kOutEndpoint && transfers[i].data.size() == 240) ++frames_arrived;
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

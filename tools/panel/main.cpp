// lumenport-panel: shows what the controller sends, live, from the shared input
// block of a running host. It only ever opens the block and loads its bytes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.hpp"
#include "controller_test.hpp"
#include "host.hpp"
#include "logging.hpp"
#include "lumenport_version.hpp"
#include "os.hpp"
#include "panel.hpp"
#include "platform.hpp"
#include "record.hpp"
#include "report.hpp"
#include "shared_input.hpp"
#include "text.hpp"

namespace {

using namespace lumenport;
using Clock = std::chrono::steady_clock;
using shared_block::SharedInputHandle;

// The panel's usage text; --help adds the host mode's lines.
std::string usage() {
  return std::string("usage: lumenport-panel [--once] [--json] [--check] [--version] [--help]\n") + "       " +
         panel::HOST_SYNOPSIS + "       " + panel::TEST_SYNOPSIS + "       " + panel::RECORD_SYNOPSIS +
         "       " + panel::REPORT_SYNOPSIS +
         "\n"
         "Shows the controller's input as the running host's lumenport library\n"
         "stores it in the shared input block: buttons, sensors, slider cells, the\n"
         "raw bytes and how often they change.\n"
         "\n"
         "  (no option)  live view in the terminal, about 60 frames a second; Ctrl+C quits\n"
         "  --once       print one plain-text snapshot and exit (exit code 1 without a block)\n"
         "  --json       print one JSON object a line for every change, until interrupted\n"
         "  --check      check the setup, one line each (with --json: one object): USB,\n"
         "               Open, Configuration, Reports, LEDs (the controller and its driver),\n"
         "               Keyboard, Host setting (segatools.ini in the current folder: run it\n"
         "               in the game's folder), Shared block; exit code 1 on a failure\n"
         "  --version    print the version\n"
         "  --help       print this text\n";
}

// How often the panel looks for the block while it has none, and checks that the
// one it has is still there.
constexpr auto WATCH_PERIOD = std::chrono::milliseconds(250);
// Rows of the live view; the latest log line goes below them.
constexpr int HEADER_ROWS = 2;
constexpr int VIEW_ROWS = 5;
constexpr int RATE_ROW = HEADER_ROWS + VIEW_ROWS + 1;
constexpr int LOG_ROW = RATE_ROW + 2;

// How the watch shows the block: the live view, or a JSON line per change.
enum class Mode { Live, Json };

// The latest record of the live view, drawn on the log row below the view.
std::string live_log_row;

// A record of the live view or of --json (--once does not log). Standard output
// carries the view or the JSON lines only: the record goes onto the view's log
// row, or to standard error, written here with the logger's filter and line
// format. The logger itself would write a line wider than the terminal, which
// wraps into the row below and stays there.
void info(std::string_view message, Mode mode) {
  std::optional<std::string> line = log::line_if_passed(log::Info, log::PANEL_TARGET, message);
  if (!line) return;
  platform::debug_output(line->c_str());
  if (mode == Mode::Json) {
    panel::os::write_error(*line);
    return;
  }
  if (!line->empty() && line->back() == '\n') line->pop_back();
  live_log_row = std::move(*line);
}

// A mapping of the block together with the backing file it was opened through.
struct Watched {
  SharedInputHandle handle;
  panel::os::FileIdentity identity;
};

// Opens the block if its backing file is there and stays the same file across
// the open; the facility is never asked to create anything. When something is
// there that the facility refuses to use (a link, another user's file or
// folder), `refused` gets its error.
std::optional<Watched> open_block(std::optional<shared_block::SharedInputError>* refused = nullptr) {
  std::optional<panel::os::FileIdentity> before = panel::os::backing_file_identity();
  if (!before) return std::nullopt;
  auto opened = SharedInputHandle::open_read_only(shared_block::SHARED_INPUT_ID, shared_block::SHARED_INPUT_SIZE);
  if (!opened) {
    if (refused != nullptr && !opened.error().block_not_found()) *refused = opened.error();
    return std::nullopt;
  }
  if (panel::os::backing_file_identity() != before) return std::nullopt;
  return Watched{std::move(opened).value(), *before};
}

// For --once and --json, whose output is their whole point.
int output_failed() {
  panel::os::write_error("lumenport-panel: cannot write to standard output\n");
  return 1;
}

int run_once(panel::Form form) {
  std::optional<shared_block::SharedInputError> refused;
  std::optional<Watched> block = open_block(&refused);
  if (!block) {
    std::string message = refused ? "lumenport-panel: cannot use the shared input block (" +
                                        panel::backing_file_path() + "): " + refused->display() + "\n"
                                  : "lumenport-panel: no shared input block (" + panel::backing_file_path() +
                                        " does not exist): is the host running with lumenport?\n";
    panel::os::write_error(message);
    return 1;
  }
  std::optional<panel::Bytes> raw = panel::os::read_block(block->handle);
  if (!raw) {
    std::string message = "lumenport-panel: the shared input block (" + panel::backing_file_path() +
                          ") was truncated while it was read\n";
    panel::os::write_error(message);
    return 1;
  }
  panel::View view = panel::decode(*raw);
  std::string text;
  if (form == panel::Form::Json) {
    text = panel::json_line(view, 0.0) + "\n";
  } else {
    text = panel::title() + ", block " + shared_block::SHARED_INPUT_ID + "\n";
    for (const std::string& row : panel::view_rows(view, panel::Ruler::Hidden)) text += row + "\n";
  }
  return panel::os::write_out(text) ? 0 : output_failed();
}

std::vector<std::string> watch_frame(const std::optional<panel::View>& view, double changes_per_second) {
  std::vector<std::string> rows(LOG_ROW);
  rows[0] = panel::title() + "    Ctrl+C quits";
  if (view) {
    rows[1] = panel::row("block", std::string(shared_block::SHARED_INPUT_ID) + " (open)");
    std::vector<std::string> lines = panel::view_rows(*view, panel::Ruler::Shown);
    std::copy(lines.begin(), lines.end(), rows.begin() + HEADER_ROWS);
    char rate[64];
    std::snprintf(rate, sizeof rate, "%.0f per second", changes_per_second);
    rows[RATE_ROW - 1] = panel::row("changes", rate);
  } else {
    rows[1] = panel::row("block", "none: waiting for a game with lumenport to start");
    rows[2] = panel::row("", "(it shares its input through " + panel::backing_file_path() + ")");
  }
  rows[LOG_ROW - 1] = live_log_row;
  return rows;
}

// The live view and --json: looks for the block every WATCH_PERIOD and checks
// that the one it has is still its file, samples it once a millisecond, counts
// its changes and shows them.
class Watch {
 public:
  explicit Watch(Mode mode) : mode_(mode) {}

  // Until an interrupt or a failed write; false after a failed write.
  bool run() {
    start_ = next_watch_ = next_frame_ = rate_from_ = Clock::now();
    while (!panel::os::interrupted() && output_ok_) {
      const Clock::time_point now = Clock::now();
      if (now >= next_watch_) {
        next_watch_ = now + WATCH_PERIOD;
        if (block_) {
          check_backing_file();
        } else {
          look_for_block(now);
        }
      }
      if (std::optional<panel::Bytes> raw = take_sample()) count_change(*raw, now);
      if (mode_ == Mode::Live && now >= next_frame_) {
        next_frame_ = now + panel::FRAME_PERIOD;
        draw();
      }
      // Sampling once a millisecond counts changes of a controller that reports
      // at 1 kHz; faster changes are counted as one.
      platform::sleep_ms(1);
    }
    return output_ok_;
  }

 private:
  void look_for_block(Clock::time_point now) {
    std::optional<Watched> opened = open_block();
    std::optional<panel::Bytes> first;
    if (opened) first = panel::os::read_block(opened->handle);
    // No block, or one cut short since the open: not there yet.
    if (!first) {
      if (!said_waiting_) {
        info(panel::BLOCK_AWAITED + panel::backing_file_path(), mode_);
        said_waiting_ = true;
      }
      return;
    }
    block_ = std::move(opened);
    info(panel::BLOCK_FOUND + panel::backing_file_path(), mode_);
    last_ = *first;
    changes_ = 0;
    changes_per_second_ = 0;
    rate_from_ = now;
    if (mode_ == Mode::Json) write_json_line(now);
  }

  // Retired (renamed aside and deleted) or replaced by a new block: lets go of
  // this mapping, which on Windows also keeps the block's name alive.
  void check_backing_file() {
    if (panel::os::backing_file_identity() != block_->identity) let_go(panel::BLOCK_REMOVED);
  }

  // The block's bytes now; null without a block, and when its backing file was
  // truncated under the view, which lets go of it: a file that holds the whole
  // block again is opened afresh.
  std::optional<panel::Bytes> take_sample() {
    if (!block_) return std::nullopt;
    std::optional<panel::Bytes> raw = panel::os::read_block(block_->handle);
    if (!raw) let_go(panel::BLOCK_TRUNCATED);
    return raw;
  }

  void let_go(std::string_view record) {
    block_.reset();
    said_waiting_ = true;
    info(record, mode_);
  }

  // A sample unlike the last is a change (one JSON line with --json); the rate
  // is the changes of the last second or more.
  void count_change(const panel::Bytes& raw, Clock::time_point now) {
    if (raw != last_) {
      last_ = raw;
      ++changes_;
      if (mode_ == Mode::Json) write_json_line(now);
    }
    if (now - rate_from_ >= std::chrono::seconds(1)) {
      changes_per_second_ = static_cast<double>(changes_) / std::chrono::duration<double>(now - rate_from_).count();
      changes_ = 0;
      rate_from_ = now;
    }
  }

  void write_json_line(Clock::time_point now) {
    const double at = std::chrono::duration<double, std::milli>(now - start_).count();
    output_ok_ = panel::os::write_out(panel::json_line(panel::decode(last_), at) + "\n");
  }

  void draw() {
    std::optional<panel::View> view;
    if (block_) view = panel::decode(last_);
    // A terminal that changed its size may have wrapped or moved what stood
    // there: the frame after that starts from a cleared screen.
    const panel::TerminalSize size = panel::os::terminal_size().value_or(panel::TerminalSize{});
    output_ok_ = panel::os::draw_screen(screen_.draw(watch_frame(view, changes_per_second_), size));
  }

  const Mode mode_;
  Clock::time_point start_{};
  Clock::time_point next_watch_{};
  Clock::time_point next_frame_{};
  std::optional<Watched> block_;
  panel::Bytes last_{};  // the block's bytes as last sampled
  // The changes counted since rate_from_, and the rate shown.
  Clock::time_point rate_from_{};
  std::uint64_t changes_ = 0;
  double changes_per_second_ = 0;
  bool said_waiting_ = false;
  bool output_ok_ = true;
  panel::Screen screen_;
};

int run_watch(Mode mode) {
  if (mode == Mode::Live) {
    if (std::optional<std::string> error = panel::os::enter_terminal()) {
      panel::os::write_error("lumenport-panel: " + *error + "; use --once or --json\n");
      return 2;
    }
    panel::os::enter_screen();
  }
  platform::raise_timer_resolution();
  const bool output_ok = Watch(mode).run();
  platform::restore_timer_resolution();
  if (mode == Mode::Live) panel::os::leave_screen();
  panel::os::leave_terminal();
  if (!output_ok && mode == Mode::Json) return output_failed();
  return 0;
}

int panel_main(int argc, char** argv) {
  bool once = false;
  bool json = false;
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      panel::os::write_out(usage() + panel::HOST_USAGE + panel::TEST_USAGE + panel::RECORD_USAGE +
                           panel::REPORT_USAGE);
      return 0;
    }
    if (argument == "--version") {
      panel::os::write_out(std::string("lumenport-panel ") + LUMENPORT_VERSION_AND_COMMIT + "\n");
      return 0;
    }
    if (argument == "--host") return panel::host_main(argc, argv, i + 1);
    if (argument == "--test") return panel::controller_test_main(argc, argv, i + 1);
    if (argument == "--record") return panel::record_main(argc, argv, i + 1);
    if (argument == "--report") return panel::report_main(argc, argv, i + 1);
    if (argument == "--once") {
      once = true;
    } else if (argument == "--json") {
      json = true;
    } else if (argument == "--check") {
      check = true;
    } else {
      panel::os::write_error("lumenport-panel: unknown option '" + std::string(argument) + "'\n" + usage());
      return 2;
    }
  }

  const panel::Form form = json ? panel::Form::Json : panel::Form::Text;
  if (check) return panel::run_check(form);
  if (once || json) {
    if (std::optional<std::string> error = panel::os::prepare_standard_output()) {
      panel::os::write_error("lumenport-panel: " + *error + "\n");
      return 1;
    }
  }
  if (once) return run_once(form);
  log::install_logger();
  panel::os::install_interrupt_handlers();
  return run_watch(json ? Mode::Json : Mode::Live);
}

}  // namespace

int main(int argc, char** argv) {
  const int code = panel_main(argc, argv);
  panel::os::hold_own_console();
  return code;
}

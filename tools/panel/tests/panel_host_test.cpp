// lumenport-panel --host against the built liblumenport.so: the emulated
// controller lives in this process, the panel runs as a child under the same
// umockdev testbed and loads the library with dlopen, as a host does.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "exports.hpp"
#include "panel_process.hpp"
#include "record_texts.hpp"
#include "report_cases.hpp"
#include "shared_input.hpp"
#include "test_support.hpp"
#include "virtual_controller.hpp"

namespace {

using namespace lumenport;
using namespace std::chrono_literals;
using paneltest::Report;
using virtual_controller::VirtualController;
using Frame = std::vector<std::uint8_t>;

constexpr std::size_t FRAME_SIZE = 240;
constexpr std::size_t SLIDER_FIRST = 3, BOARD0_FIRST = 96, BOARD1_FIRST = 168;
const std::string LIBRARY = LUMENPORT_LIBRARY_PATH;

// The library's records as the plain form passes them on, the failure after
// `text` left to the caller.
std::string library_error(const char* text) { return std::string("ERROR lumenport -> ") + text; }
std::string library_info(const char* text) { return std::string("INFO lumenport -> ") + text; }

class HostOverUsb : public ::testing::Test {
 protected:
  explicit HostOverUsb(VirtualController::Options options = {}) : controller_(options) {
    testkit::set_temporary_directory(temp_.path());
    unsetenv("LUMENPORT_LOG");
    stream(Report{});
  }

  void stream(const Report& report) {
    controller_.stream_reports(std::vector<std::uint8_t>(report.begin(), report.end()), 1ms);
  }

  // The LED transfers since `first`; fails the test for any that is not a whole
  // frame with its header on the LED endpoint.
  std::vector<Frame> frames_since(std::size_t first) {
    std::vector<Frame> frames;
    const auto transfers = controller_.out_transfers();
    for (std::size_t i = first; i < transfers.size(); ++i) {
      EXPECT_EQ(transfers[i].endpoint, VirtualController::OUT_ENDPOINT);
      EXPECT_EQ(transfers[i].data.size(), FRAME_SIZE) << "transfer " << i;
      if (transfers[i].data.size() != FRAME_SIZE) continue;
      EXPECT_EQ(transfers[i].data[0], 0x42);
      EXPECT_EQ(transfers[i].data[1], 0x4C);
      EXPECT_EQ(transfers[i].data[2], 0x00);
      frames.push_back(transfers[i].data);
    }
    return frames;
  }

  testkit::TempDirectory temp_;
  VirtualController controller_;
};

bool all_off(const Frame& frame, std::size_t from = SLIDER_FIRST, std::size_t to = FRAME_SIZE) {
  for (std::size_t i = from; i < to; ++i) {
    if (frame[i] != 0) return false;
  }
  return true;
}

// The last update turns off the slider, then board 0, then board 1: each of its
// three frames carries the sections done so far.
void expect_off_update_at_end(const std::vector<Frame>& frames) {
  ASSERT_GE(frames.size(), 3u);
  const std::size_t n = frames.size();
  EXPECT_TRUE(all_off(frames[n - 3], SLIDER_FIRST, BOARD0_FIRST));
  EXPECT_TRUE(all_off(frames[n - 2], SLIDER_FIRST, BOARD1_FIRST));
  EXPECT_TRUE(all_off(frames[n - 1]));
}

// The input line's text after its time stamp.
std::string input_tail(const std::string& line) {
  if (line.rfind("input ", 0) != 0) return {};
  std::size_t at = line.find(" s  ");
  return at == std::string::npos ? std::string() : line.substr(at + 4);
}

std::string expected_input(const paneltest::ReportCase& c) {
  std::string sensors;
  for (int bit = 0; bit < 6; ++bit) {
    if (bit != 0) sensors += ' ';
    sensors += static_cast<char>('0' + bit);
    sensors += paneltest::box(c.sensors[static_cast<std::size_t>(bit)] == '1');
  }
  return "buttons test " + paneltest::box(c.test) + "  service " + paneltest::box(c.service) + "  sensors " +
         sensors + "  coins 0  cells " + paneltest::cells_row(c.touched);
}

// Reads lines until one satisfies `wanted`; returns it, or "" at a timeout or the end.
std::string line_where(paneltest::RunningPanel& panel, const std::function<bool(const std::string&)>& wanted,
                       std::chrono::milliseconds limit = 20000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string line = panel.next_line(limit);
    if (line == "<timeout>" || line == "<eof>") return {};
    if (wanted(line)) return line;
  }
  return {};
}

TEST_F(HostOverUsb, PlainViewFollowsStreamedReports) {
  paneltest::RunningPanel panel({"--host", "--plain", "--leds", "off", LIBRARY});
  EXPECT_EQ(panel.next_line(), "loaded " + LIBRARY + ", API version 0x0102");
  EXPECT_EQ(panel.next_line(), "chuni_io_jvs_init: ok, the controller is open");
  for (const paneltest::ReportCase& c : paneltest::report_cases()) {
    SCOPED_TRACE(c.name);
    stream(c.report);
    // A poll may meet a block that holds parts of two reports: the next lines
    // must come to the report's view.
    const std::string expected = expected_input(c);
    EXPECT_FALSE(line_where(panel, [&](const std::string& line) { return input_tail(line) == expected; }).empty())
        << expected;
  }
  // Once a second: the slider's timing at about a call a millisecond, and the frames sent.
  std::string second = line_where(panel, [](const std::string& line) { return line.rfind("second ", 0) == 0; });
  EXPECT_NE(second.find(" calls, period median "), std::string::npos) << second;
  EXPECT_NE(second.find("  leds off "), std::string::npos) << second;
  EXPECT_EQ(panel.interrupt_and_wait(), 0) << panel.rest_of_errors();
}

// Reads lines until each of `wanted` has matched one of them, in any order; false
// at a timeout or the end. The library writes its records from a thread of its
// own, so they may come before or after the input lines they go with.
bool lines_where_all(paneltest::RunningPanel& panel, std::vector<std::function<bool(const std::string&)>> wanted,
                     std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!wanted.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const std::string line = panel.next_line(left);
    if (line == "<timeout>" || line == "<eof>") return false;
    for (auto it = wanted.begin(); it != wanted.end(); ++it) {
      if ((*it)(line)) {
        wanted.erase(it);
        break;
      }
    }
  }
  return true;
}

// The controller unplugged and plugged back while --host runs: the library's own
// lines say it went and came back, the input shows everything released while it is
// away and the controller's report again once it is back, and LED frames flow again.
TEST_F(HostOverUsb, PlainViewShowsTheControllerGoingAndComingBack) {
  setenv("LUMENPORT_LOG", "info", 1);
  const paneltest::ReportCase& touched = paneltest::report_cases().back();  // everything
  const paneltest::ReportCase& nothing = paneltest::report_cases().front();
  stream(touched.report);
  paneltest::RunningPanel panel({"--host", "--plain", "--leds", "white", LIBRARY});
  const auto is = [](const std::string& wanted) -> std::function<bool(const std::string&)> {
    return [wanted](const std::string& line) { return line == wanted; };
  };
  const auto input_is = [](const paneltest::ReportCase& c) -> std::function<bool(const std::string&)> {
    return [expected = expected_input(c)](const std::string& line) { return input_tail(line) == expected; };
  };
  ASSERT_TRUE(lines_where_all(panel, {input_is(touched)}, 20000ms));
  ASSERT_TRUE(controller_.wait_for_out_transfers(3, 20000ms));

  controller_.unplug();
  EXPECT_TRUE(lines_where_all(panel,
                              {is(library_error(records::READ_FAILED) + "NoDevice"),
                               is(library_error(records::CONNECTION_LOST)),
                               input_is(nothing)},
                              20000ms));

  const std::size_t frames_before = controller_.out_transfers().size();
  controller_.plug();
  EXPECT_TRUE(lines_where_all(panel, {is(library_info(records::RECONNECTED)), input_is(touched)}, 20000ms));
  EXPECT_TRUE(controller_.wait_for_out_transfers(frames_before + 3, 20000ms));
  EXPECT_EQ(panel.interrupt_and_wait(), 0);
  frames_since(0);  // every frame whole, with its header
}

// Colour bytes of slider LED `led` on the wire.
Frame slider_led(const Frame& frame, std::size_t led) {
  auto first = frame.begin() + static_cast<std::ptrdiff_t>(SLIDER_FIRST + 3 * led);
  return Frame(first, first + 3);
}

Frame section(const Frame& frame, std::size_t first, std::size_t length) {
  return Frame(frame.begin() + static_cast<std::ptrdiff_t>(first),
               frame.begin() + static_cast<std::ptrdiff_t>(first + length));
}

struct PatternCase {
  const char* name;
  // Checks the frames the pattern sent, the off update at the end left out.
  std::function<void(const std::vector<Frame>&)> check;
};

const Frame WHITE_LED(3, 0xFF), DARK_LED(3, 0x00);

const std::vector<PatternCase>& pattern_cases() {
  static const std::vector<PatternCase> cases = {
      {"off",
       [](const std::vector<Frame>& frames) {
         for (const Frame& frame : frames) EXPECT_TRUE(all_off(frame));
       }},
      {"white",
       [](const std::vector<Frame>& frames) {
         // From the third frame on every section has been written once.
         for (std::size_t i = 2; i < frames.size(); ++i) {
           EXPECT_EQ(section(frames[i], SLIDER_FIRST, FRAME_SIZE - SLIDER_FIRST), Frame(FRAME_SIZE - SLIDER_FIRST, 0xFF))
               << "frame " << i;
         }
       }},
      {"rainbow",
       [](const std::vector<Frame>& frames) {
         const Frame& last = frames.back();
         for (std::size_t led = 0; led < 31; ++led) {
           Frame colour = slider_led(last, led);
           // Full colours: one channel at 255, another dark.
           EXPECT_EQ(*std::max_element(colour.begin(), colour.end()), 255) << "led " << led;
           EXPECT_EQ(*std::min_element(colour.begin(), colour.end()), 0) << "led " << led;
         }
         EXPECT_NE(slider_led(last, 0), slider_led(last, 15)) << "the slider shows one colour";
         EXPECT_NE(section(last, BOARD0_FIRST, 3), section(last, BOARD1_FIRST, 3));
         // It moves: the slider's colours change between updates.
         EXPECT_NE(section(frames[2], SLIDER_FIRST, 93), section(last, SLIDER_FIRST, 93));
       }},
      {"touched",
       [](const std::vector<Frame>& frames) {
         const Frame& last = frames.back();
         for (std::size_t led = 0; led < 31; ++led) {
           bool lit = led == 0 || led == 1 || led == 30;
           EXPECT_EQ(slider_led(last, led), lit ? WHITE_LED : DARK_LED) << "led " << led;
         }
         EXPECT_EQ(section(last, BOARD0_FIRST, 144), Frame(144, 0xFF));
       }},
  };
  return cases;
}

// The report that touches host cell `cell` alone: slider bit t, counted from
// byte 4 bit 2 upward, is cell (31 - t) XOR 1.
Report touching(int cell) {
  const int bit = 31 - (cell ^ 1) + 2;
  Report report{};
  report[static_cast<std::size_t>(4 + bit / 8)] = static_cast<std::uint8_t>(1u << (bit % 8));
  return report;
}

// The panel's LED calls each wait for their transfer as long as the library's
// timeout lets one take (a controller that answers late), while the player
// presses each button, blocks each sensor and touches each cell in turn, each
// for a moment shorter than one LED update: every one of these changes still
// gets its line, in the order played.
TEST_F(HostOverUsb, PlainViewShowsEveryChangeWhileTheLedsAreSlow) {
  std::vector<paneltest::ReportCase> played;
  const paneltest::ReportCase& nothing = paneltest::report_cases().front();
  for (std::size_t i = 1; i <= 6; ++i) {  // both buttons and four sensors
    played.push_back(paneltest::report_cases()[i]);
    played.push_back(nothing);
  }
  for (int cell = 0; cell < 32; ++cell) {
    played.push_back({"cell", touching(cell), false, false, "000000", {cell}});
    played.push_back(nothing);
  }
  paneltest::RunningPanel panel({"--host", "--plain", "--leds", "white", LIBRARY},
                                {{"LD_PRELOAD", std::string(LUMENPORT_SLOW_LED_PRELOAD) + ":" +
                                                    (std::getenv("LD_PRELOAD") ? std::getenv("LD_PRELOAD") : "")}});
  const std::string first = expected_input(nothing);
  ASSERT_FALSE(line_where(panel, [&](const std::string& line) { return input_tail(line) == first; }).empty());
  // The LED updates are under way, each taking three slow transfers.
  ASSERT_TRUE(controller_.wait_for_out_transfers(3, 20000ms));
  for (const paneltest::ReportCase& c : played) {
    stream(c.report);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(panel.interrupt_and_wait(), 0) << panel.rest_of_errors();
  std::vector<std::string> shown;
  for (std::string line = panel.next_line(); line != "<eof>" && line != "<timeout>"; line = panel.next_line()) {
    if (std::string tail = input_tail(line); !tail.empty()) shown.push_back(tail);
  }
  // Every played state in order; a pass of the slider may meet a report half
  // written, which gives a line of its own between two of them.
  std::size_t next = 0;
  for (const std::string& tail : shown) {
    if (next < played.size() && tail == expected_input(played[next])) ++next;
  }
  std::string all;
  for (const std::string& tail : shown) all += tail + "\n";
  EXPECT_EQ(next, played.size()) << "not shown: " << played[std::min(next, played.size() - 1)].name
                                 << " (state " << next << ")\n" << all;
}

// One panel per process: the emulated device never sees the close of a process
// that ended with a read in flight, so a second panel would find it busy.
class HostLedPattern : public HostOverUsb, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(HostLedPattern, ReachesTheWireAsWholeFrames) {
  const PatternCase& c = pattern_cases()[GetParam()];
  // Cells 0, 1 and 30 touched (slider bits 30, 31 and 0).
  Report touched{};
  touched[4] = 0x04;
  touched[8] = 0x03;
  stream(touched);
  paneltest::RunningPanel panel({"--host", "--plain", "--leds", c.name, LIBRARY});
  // Four updates of the slider and both boards, however long they take; an
  // interrupt then ends the run between two updates, with one update to off.
  const bool sent = controller_.wait_for_out_transfers(12, 30000ms);
  EXPECT_EQ(panel.interrupt_and_wait(), 0) << panel.rest_of_errors();
  ASSERT_TRUE(sent) << "fewer than four updates reached the wire";
  std::vector<Frame> frames = frames_since(0);
  ASSERT_GE(frames.size(), 15u);
  EXPECT_EQ(frames.size() % 3, 0u);
  expect_off_update_at_end(frames);
  frames.resize(frames.size() - 3);
  c.check(frames);
}

INSTANTIATE_TEST_SUITE_P(Patterns, HostLedPattern, ::testing::Range<std::size_t>(0, 4),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(pattern_cases()[info.param].name);
                         });

// --seconds ends the run by itself, as an interrupt does: the slider stopped, then
// one update to off after the whole updates before it.
TEST_F(HostOverUsb, SecondsEndTheRunWithTheOffUpdate) {
  paneltest::Finished run = paneltest::run_panel({"--host", "--plain", "--seconds", "0.2", "--leds", "white", LIBRARY});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("stopped: slider stopped after "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" calls; all LEDs off"), std::string::npos) << run.out;
  const std::vector<Frame> frames = frames_since(0);
  EXPECT_EQ(frames.size() % 3, 0u);
  expect_off_update_at_end(frames);
}

class HostInterrupted : public HostOverUsb, public ::testing::WithParamInterface<int> {};

TEST_P(HostInterrupted, StopsTheSliderAndSendsTheOffFrame) {
  paneltest::RunningPanel panel({"--host", "--plain", "--leds", "white", LIBRARY});
  // A whole second has run: the slider calls back and white frames went out.
  std::string second = line_where(panel, [](const std::string& line) { return line.rfind("second ", 0) == 0; });
  ASSERT_NE(second.find("  leds white "), std::string::npos) << second;
  ASSERT_EQ(second.find("slider 0 calls"), std::string::npos) << second;
  EXPECT_EQ(panel.interrupt_and_wait(GetParam()), 0) << panel.rest_of_errors();
  // The panel counts the callbacks after chuni_io_slider_stop returned: none.
  std::string stopped = line_where(panel, [](const std::string& line) { return line.rfind("stopped: ", 0) == 0; });
  EXPECT_NE(stopped.find("stopped: slider stopped after "), std::string::npos) << stopped;
  EXPECT_NE(stopped.find(" calls; all LEDs off"), std::string::npos) << stopped;
  // Then the end. The input thread reads until the process ends, and a loaded
  // machine can time one of its reads out: that record may still come.
  std::string rest = panel.next_line(200ms);
  while (rest == library_error(records::READ_FAILED) + "Timeout") rest = panel.next_line(200ms);
  EXPECT_EQ(rest, "<eof>");

  std::vector<Frame> frames = frames_since(0);
  ASSERT_GE(frames.size(), 6u);
  // White up to the stop, then one update to off, and nothing after it.
  EXPECT_EQ(section(frames[frames.size() - 4], SLIDER_FIRST, FRAME_SIZE - SLIDER_FIRST),
            Frame(FRAME_SIZE - SLIDER_FIRST, 0xFF));
  expect_off_update_at_end(frames);
}

// Nobody reads the plain lines: once the pipe is full, the panel's next line
// waits. SIGTERM must still stop the slider, turn the LEDs off and end the
// panel.
TEST_F(HostOverUsb, AnInterruptStopsAPanelWaitingOnAFullPipe) {
  paneltest::RunningPanel panel({"--host", "--plain", "--leds", "white", LIBRARY});
  EXPECT_EQ(panel.next_line(), "loaded " + LIBRARY + ", API version 0x0102");
  // A line for every change: switching between two reports fills the pipe.
  const auto& cases = paneltest::report_cases();
  ASSERT_TRUE(panel.fill_output([&](std::size_t i) { stream(cases[i % 2].report); })) << "the pipe never filled";
  const std::size_t before_stop = controller_.out_transfers().size();
  // Ended at once by the interrupt (0), or by the write that it cut short (1).
  const int code = panel.interrupt_and_wait(SIGTERM);
  ASSERT_NE(code, -1) << "still waiting on the pipe after 20 s";
  EXPECT_TRUE(code == 0 || code == 1) << code;
  if (code == 1) {
    EXPECT_EQ(panel.next_error_line(), "lumenport-panel: cannot write to standard output");
  }
  std::vector<Frame> frames = frames_since(0);
  ASSERT_GT(frames.size(), before_stop);
  expect_off_update_at_end(frames);
}

INSTANTIATE_TEST_SUITE_P(Signals, HostInterrupted, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

class HostWithoutController : public HostOverUsb {
 protected:
  HostWithoutController() : HostOverUsb(VirtualController::Options{false}) {}
};

TEST_F(HostWithoutController, InitFailureShowsTheLibrarysLine) {
  // No argument: the library beside the panel, as a player starts it.
  paneltest::Finished run = paneltest::run_panel({"--host", "--plain"});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.out.find(library_error(records::CONTROLLER_NOT_INITIALIZED) + "\"Device not found.\"\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.err.find("lumenport-panel: chuni_io_jvs_init failed (0x80004005): the library's line above says why\n"
                         "Run lumenport-panel --check next (in the game's folder): it checks the controller, its "
                         "driver and the setup one by one.\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("Another program"), std::string::npos) << run.err;
  EXPECT_TRUE(controller_.out_transfers().empty());
}

TEST_F(HostOverUsb, ControllerHeldByAnotherProcessIsNamed) {
  // This process plays a program that holds the controller's interface but not
  // the input block's writer lock: the panel looks for the lock in a temporary
  // folder of its own, set in its environment alone (this process's library
  // threads read this process's).
  on_process_attach();
  ASSERT_EQ(chuni_io_jvs_init(), S_OK_RESULT);
  testkit::TempDirectory elsewhere;
  paneltest::Finished run =
      paneltest::run_panel({"--host", "--plain", LIBRARY}, std::chrono::seconds(30), {{"TMPDIR", elsewhere.path()}});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.out.find(library_error(records::CONTROLLER_NOT_INITIALIZED) + "Busy\n"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("Another program holds the controller: is the game"), std::string::npos) << run.err;
  EXPECT_TRUE(controller_.out_transfers().empty());
}

TEST_F(HostOverUsb, AnotherGameUsingTheInputIsNamed) {
  // This process plays the running game: it holds the writer lock and the controller.
  on_process_attach();
  ASSERT_EQ(chuni_io_jvs_init(), S_OK_RESULT);
  paneltest::Finished run = paneltest::run_panel({"--host", "--plain", LIBRARY});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.out.find(library_error(records::CONTROLLER_NOT_INITIALIZED) + "\"" + records::INPUT_IN_USE + "\"\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.err.find("A game (or another lumenport-panel --host) on this PC is using the controller input"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("Another program holds the controller"), std::string::npos) << run.err;
  EXPECT_TRUE(controller_.out_transfers().empty());
}

TEST_F(HostOverUsb, AnUnusableInputLockIsNamed) {
  // A folder at the name of the input block's writer lock: the library's init
  // stops before it opens the controller, and its record names the folder.
  const std::string lock = testkit::join_path(testkit::join_path(temp_.path(), shared_block::FACILITY_DIRECTORY),
                                              std::string(shared_block::SHARED_INPUT_ID) + "_writer");
  ASSERT_TRUE(std::filesystem::create_directories(lock));
  paneltest::Finished run = paneltest::run_panel({"--host", "--plain", LIBRARY});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.out.find(library_error(records::CONTROLLER_NOT_INITIALIZED) + "\"" + records::INPUT_LOCK_UNUSABLE +
                         lock + " is a folder."),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.err.find("The file that keeps two games off one controller input cannot be used: do what the "
                         "library's line above says, then try again.\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("on this PC is using the controller input"), std::string::npos) << run.err;
  EXPECT_TRUE(controller_.out_transfers().empty());
}

// The C library's file, a shared object that every process has loaded.
std::string c_library() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&std::abort), &info) == 0 || info.dli_fname == nullptr) return "libc.so.6";
  return info.dli_fname;
}

TEST(HostArguments, BadArgumentsAndMissingLibraries) {
  struct Case {
    std::vector<std::string> arguments;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--host", "--leds", "blue"}, 2,
       "bad --host arguments: unknown --leds value 'blue' (off, white, rainbow or touched)\nusage: "},
      {{"--host", "--seconds", "soon"}, 2, "bad --host arguments: --seconds takes a number from 0 to 1000000, not 'soon'"},
      {{"--host", "--plain", "a.so", "b.so"}, 2, "bad --host arguments: one library only, not also 'b.so'"},
      {{"--host", "--fast"}, 2, "bad --host arguments: unknown option '--fast'"},
      {{"--host", "--plain", "/nonexistent/liblumenport.so"}, 1, "cannot load /nonexistent/liblumenport.so: "},
      // A shared object that is no host's library.
      {{"--host", "--plain", c_library()}, 1, "lacks chuni_io_get_api_version"},
  };
  for (const Case& c : cases) {
    paneltest::Finished run = paneltest::run_panel(c.arguments);
    EXPECT_EQ(run.code, c.code) << c.arguments.back();
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
}

}  // namespace

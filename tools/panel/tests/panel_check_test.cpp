// lumenport-panel --check as a child process against the emulated controller:
// the passing run, each failure with its line, its advice and the exit code, the
// keyboard settings, the JSON form, and that the controller is let go afterwards.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <libusb.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exports.hpp"
#include "json_check.hpp"
#include "lumenport_version.hpp"
#include "pe_fixture.hpp"
#include "shared_input.hpp"
#include "panel_process.hpp"
#include "report_cases.hpp"
#include "test_support.hpp"
#include "virtual_controller.hpp"

namespace {

using namespace lumenport;
using namespace std::chrono_literals;
using paneltest::Report;
using virtual_controller::VirtualController;

// Nine blanks, the indent of the lines that stand below a check's own line. It is an array and not
// a pointer so that sizeof INDENT - 1 gives those nine characters, which finding_of cuts off
// again.
constexpr char INDENT[] = "         ";

// The run's line for the check `name`, and the ones below it up to the next check.
struct Row {
  // The whole line as printed, with its six-character tag ([ ok ], [warn], [FAIL] or [ -- ]), so
  // that a test compares result and text at once.
  std::string line;
  // The lines keep their indent. Where a check gives advice, the tests expect it as the last of
  // them.
  std::vector<std::string> below;
};

// Splits the output into lines and takes the first whose text after the tag is the check's name
// and a colon. A check that is not in the output gives nullopt, which lets a test print the whole
// run before it reads the row.
std::optional<Row> row_of(const std::string& out, const std::string& name) {
  std::vector<std::string> lines = paneltest::split_lines(out);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The tag fills the characters 0 to 5, so the comparison starts at 6 and covers a blank, the
    // name, the colon and a blank: for "USB" the six characters " USB: ". The length is tested
    // first because compare throws when its start lies past the end of a short or empty line.
    if (lines[i].size() < 7 || lines[i].compare(6, name.size() + 3, " " + name + ": ") != 0) continue;
    Row row{lines[i], {}};
    // A line belongs to the row as long as it starts with a blank. The next check's tag starts
    // with a bracket and ends the row, and so does an empty line.
    for (std::size_t j = i + 1; j < lines.size() && lines[j].starts_with(" "); ++j) row.below.push_back(lines[j]);
    return row;
  }
  return std::nullopt;
}

// Builds the advice line as the panel prints it, with seven blanks before it, so that the tests
// can state the advice alone and still compare the whole line.
std::string advice_line(const std::string& advice) { return "       what to do: " + advice; }

// Gives each test a game folder and a temporary folder of its own, and an emulated controller once
// start() is called. The panel runs as a child process, so what a test wants it to see has to be
// in place before run_panel: the files, the current folder, the temporary folder and the
// controller's behaviour.
class PanelCheck : public ::testing::Test {
 protected:
  // Both settings belong to the process and are not put back. The panel started later takes them
  // over: it looks for segatools.ini in the current folder and for the shared block in the
  // temporary one.
  PanelCheck() {
    testkit::set_temporary_directory(temp_.path());
    // The keyboard settings are read from the current folder; each test runs in a
    // process of its own.
    std::filesystem::current_path(folder_.path());
  }

  // Plugs in a new emulated controller and drops one that was there before. stream() and the calls
  // on controller_ need it first, since the optional is empty until then.
  void start(VirtualController::Options options = {}) { controller_.emplace(options); }

  // Sends the same report again and again, one each millisecond, until the controller is silenced
  // or given another stream. A test that wants the Reports check to pass needs this before the
  // panel runs.
  void stream(const Report& report) {
    controller_->stream_reports(std::vector<std::uint8_t>(report.begin(), report.end()), 1ms);
  }

  // Replaces the file as a whole and writes the bytes as given, NULs and CR LF included, which the
  // UTF-16 cases need. The stream is a temporary, so the file is flushed and closed by the end of
  // the statement, before a panel is started to read it.
  void write_ini(const std::string& text) {
    std::ofstream(testkit::join_path(folder_.path(), "segatools.ini"), std::ios::binary) << text;
  }

  // A DLL with lumenport's version resource, of this panel's version unless told.
  void write_dll(const std::string& name, paneltest::PeSpec spec = {.product_version = LUMENPORT_VERSION_AND_COMMIT}) {
    // The name may hold a folder, as in "io/lumenport_x64.dll". The tests create that folder
    // beforehand.
    testkit::write_file(testkit::join_path(folder_.path(), name), paneltest::pe_image(spec));
  }

  // Every handle the panel opened is closed once it has ended, and every
  // interface it claimed was released before that.
  void expect_controller_let_go(int handle) {
    // The events are asked for again every 5 ms, up to 20 s, so a close that is recorded a little
    // after the panel's exit still counts. Without the limit a handle that is never closed would
    // hang the test instead of failing it.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto closed = [&] {
      for (const VirtualController::Event& event : controller_->events()) {
        if (event.handle == handle && event.op == VirtualController::Op::Close) return true;
      }
      return false;
    };
    while (!closed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // When the wait ran out, this fails with the handle's number, and the loop below has no close
    // to judge.
    EXPECT_TRUE(closed()) << "handle " << handle << " never closed";
    // Replays the handle's events in order: a claim sets the flag, a release clears it, and at the
    // close it must be clear. Claim, release, close passes; claim, close fails.
    bool held = false;
    for (const VirtualController::Event& event : controller_->events()) {
      // Events of other handles are left out, since a game in the same test may hold its own
      // claim. So are failed calls: a claim refused as busy took nothing, and no release has to
      // follow it.
      if (event.handle != handle || event.error != 0) continue;
      if (event.op == VirtualController::Op::Claim) held = true;
      if (event.op == VirtualController::Op::Release) held = false;
      if (event.op == VirtualController::Op::Close) {
        EXPECT_FALSE(held) << "interface still claimed when the handle was closed";
      }
    }
  }

  // The row of the check `name` in a --check run without a controller, which
  // ends (code 1) within 20 s whatever the files are.
  Row row_without_controller(const std::string& name) {
    // The time limit is part of what is tested: a panel that blocks on a FIFO or reads a huge file
    // through would not end in time, and the code would then be -1 and not 1.
    paneltest::Finished run = paneltest::run_panel({"--check"}, 20s);
    EXPECT_EQ(run.code, 1) << "-1: still running after 20 s";
    std::optional<Row> row = row_of(run.out, name);
    EXPECT_TRUE(row) << run.out;
    // When the row is missing an empty one is returned, so the caller's comparison fails with the
    // expected text beside it rather than reading an empty optional.
    return row.value_or(Row{});
  }

  // The temporary folder the panel is told to use. The shared input block and its writer lock are
  // made below it.
  testkit::TempDirectory temp_;
  // The current folder of the test and of the panel, in the part of the game's folder:
  // segatools.ini and the DLLs go here.
  testkit::TempDirectory folder_;
  // Optional because a test chooses the options first, and one test replaces the controller for
  // each of its rows. As the last member it is destroyed first, while both folders still exist.
  std::optional<VirtualController> controller_;
};

// Runs the whole check once and compares each row, then looks at what reached the controller. Two
// different reports are sent so that the "last report" shown can be told from the first one.
TEST_F(PanelCheck, PassesWithAWorkingControllerAndShowsItsLastReport) {
  start();
  const paneltest::ReportCase& c = paneltest::report_cases()[1];  // the test button
  // The report that is streamed, and so the one the panel must show as the last. The queued one
  // above differs from it: a panel that kept the first report would print the wrong rows.
  const paneltest::ReportCase& cells = paneltest::report_cases()[11];
  stream(cells.report);
  controller_->queue_report(std::vector<std::uint8_t>(c.report.begin(), c.report.end()));
  // The three keys cover three ways to a value: test=112 is decimal and gives F1, service=0x24 is
  // hexadecimal and gives 36 (Home), and coin is left out and stays at its default 51, the key 3.
  write_ini("[io3]\ntest=112\nservice=0x24\n[chuniio]\npath=lumenport.dll\n");
  write_dll("lumenport.dll");

  paneltest::Finished run = paneltest::run_panel({"--check"});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  std::vector<std::string> lines = paneltest::split_lines(run.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "All checks passed.");

  auto usb = row_of(run.out, "USB");
  ASSERT_TRUE(usb) << run.out;
  EXPECT_TRUE(usb->line.starts_with("[ ok ] USB: controller 1CCF:2333 found (bus 1, address ")) << usb->line;
  EXPECT_EQ(row_of(run.out, "Open")->line, "[ ok ] Open: the controller was opened");
  EXPECT_EQ(row_of(run.out, "Configuration")->line, "[ ok ] Configuration: configuration 1 set, interface 0 claimed");
  auto reports = row_of(run.out, "Reports");
  EXPECT_TRUE(reports->line.starts_with("[ ok ] Reports: ")) << reports->line;
  EXPECT_TRUE(reports->line.ends_with(" per second), 11 bytes each")) << reports->line;
  // The number of reports depends on the machine, so the two assertions above fix the start and
  // the end of the line only. This one rules out a pass with a count of zero.
  EXPECT_EQ(reports->line.find("[ ok ] Reports: 0 reports"), std::string::npos);
  // The queued report went first; the streamed one is the last.
  std::vector<std::string> expected{INDENT + std::string("the last report:")};
  // The rows are compared as one list with the heading before them, so a missing row, an extra one
  // or another order fails as well.
  for (const std::string& r : paneltest::expected_rows(cells)) expected.push_back(INDENT + r);
  EXPECT_EQ(reports->below, expected);
  EXPECT_EQ(row_of(run.out, "LEDs")->line,
            "[ ok ] LEDs: everything lit dim white for half a second, then off (two frames of 240 bytes sent)");
  EXPECT_EQ(row_of(run.out, "Keyboard")->line,
            "[ ok ] Keyboard: test 112 (F1), service 36 (Home), coin 51 (3); " + folder_.path() +
                "/segatools.ini found, with an [io3] section");
  EXPECT_EQ(row_of(run.out, "Host setting")->line,
            std::string("[ ok ] Host setting: path=lumenport.dll: lumenport ") + LUMENPORT_VERSION_AND_COMMIT +
                ", 32-bit (for a 32-bit game process; lumenport_x64.dll is for a 64-bit one)");
  EXPECT_EQ(row_of(run.out, "Shared block")->line,
            "[ ok ] Shared block: no block now (no game with lumenport running); " + temp_.path() + " can hold one");

  // On the wire: one frame of dim white, then one of all off, whole frames.
  std::vector<VirtualController::OutTransfer> frames = controller_->out_transfers();
  // Exactly two frames: one more or one less would mean a frame cut in pieces or a step of the
  // light test left out. The loop and the time comparison below rely on this size.
  ASSERT_EQ(frames.size(), 2u);
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const std::vector<std::uint8_t>& bytes = frames[f].data;
    ASSERT_EQ(bytes.size(), 240u);
    EXPECT_EQ(frames[f].endpoint, VirtualController::OUT_ENDPOINT);
    // The first three bytes are the frame's header, 'B', 'L' and 0. The other 237 of the 240 carry
    // the light levels.
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 3), (std::vector<std::uint8_t>{'B', 'L', 0}));
    // Frame 0 is the dim white, with each level byte at 0x20, and frame 1 turns the light off with
    // zeros.
    std::uint8_t level = f == 0 ? 0x20 : 0x00;
    // ASSERT and not EXPECT: the first wrong byte ends the test, where EXPECT could print up to
    // 237 failures for one wrong frame.
    for (std::size_t i = 3; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], level) << "frame " << f << " byte " << i;
  }
  // The row speaks of half a second. 450 ms leaves 50 ms for the imprecision of the two time
  // stamps and still fails when the frames follow each other without the pause.
  EXPECT_GE(frames[1].at - frames[0].at, 450ms);
  // Nothing else opens the controller in this test, so the panel's handle is the first one, number
  // 1.
  expect_controller_let_go(1);
}

// One way for the check to fail and what the panel must print for it. The options act when the
// controller is made, the setup on the controller that exists, before the panel starts.
struct FailureRow {
  const char* name;
  VirtualController::Options options;
  std::function<void(VirtualController&)> setup;
  // The name of the check that must fail. It serves as the key for row_of.
  const char* check;
  std::string line;  // the check's line (its start when `prefix`)
  // Set where the middle of the line holds figures that change from run to run, such as the report
  // rate. Then the start is compared with `line` and the end with `line_end`; otherwise the line
  // must match as a whole.
  bool prefix;
  std::string line_end;  // the end of the line when `prefix`
  std::string advice;
  // The later checks that need what has failed and so must be marked as not tried. An empty list
  // means that this failure stops none of them.
  std::vector<const char*> not_tried;
};

// The advice for a controller held by someone else. Two tests share it: the refused claim among
// the failure rows, and the run beside a real user of the library.
const std::string BUSY =
    "Another program holds the controller. Is the game running? Then lumenport has it: watch its input with the "
    "plain panel (lumenport-panel without options) instead. Otherwise close other programs that use the "
    "controller: another game or host instance, a configuration tool, a second I/O module.";
const std::string REPLUG =
    "Replug the controller, preferably into a port on the computer itself rather than a hub; reinstall the driver.";

// The rows follow the order in which the panel checks: finding the device, configuring and
// claiming it, its reports, its LEDs. A later row therefore needs a controller good enough to pass
// the earlier checks.
std::vector<FailureRow> failure_rows() {
  // Eleven zero bytes are a report of the length lumenport reads. The LED row needs such a stream:
  // without it the Reports check would fail too, and the test allows one failure per run.
  auto streaming = [](VirtualController& c) { c.stream_reports(std::vector<std::uint8_t>(11, 0), 1ms); };
  return {
      {"absent", {.controller_plugged = false}, [](VirtualController& c) { c.add_device(0x046D, 0xC077); }, "USB",
       "[FAIL] USB: no controller is connected (no USB device 1CCF:2333, nor any other of vendor 1CCF; 1 USB device "
       "listed)",
       false, "",
       "Check the cable and try another USB port. Without a WinUSB driver the controller is still listed here, so "
       "this is not the driver.",
       {"Open", "Configuration", "Reports", "LEDs"}},
      // As under Wine, or in a virtual machine without USB passthrough.
      {"no USB device at all", {.controller_plugged = false}, [](VirtualController&) {}, "USB",
       "[FAIL] USB: no USB device is visible at all (0 devices listed): the system shows this program no USB device, "
       "as under Wine or in a virtual machine without USB passthrough",
       false, "",
       "Run the check on the Windows the controller is plugged into; in a virtual machine, pass the controller "
       "through to it.",
       {"Open", "Configuration", "Reports", "LEDs"}},
      {"another product of the vendor", {.controller_plugged = false},
       [](VirtualController& c) {
         // A device of another vendor, which the line must pass over: it names 1CCF:2334 and does
         // not mention this one.
         c.add_device(0x046D, 0xC077);
         // The right vendor with the product id one above 2333, so a comparison of the vendor
         // alone would take it for the controller.
         c.add_device(0x1CCF, 0x2334);
       },
       "USB",
       "[FAIL] USB: no controller 1CCF:2333, but another product of its vendor is connected: 1CCF:2334 (lumenport "
       "only uses the Zidozuze 1CCF:2333)",
       false, "",
       "Check that the device is a Zidozuze: another model or firmware of the vendor has another product id, which "
       "lumenport does not use.",
       {"Open", "Configuration", "Reports", "LEDs"}},
      {"configuration refused", {}, [](VirtualController& c) { c.refuse_set_configuration(EIO); }, "Configuration",
       "[FAIL] Configuration: configuration 1 was refused (Other)", false, "", REPLUG, {"Reports", "LEDs"}},
      {"claim busy", {}, [](VirtualController& c) { c.refuse_claim(EBUSY); }, "Configuration",
       "[FAIL] Configuration: interface 0 could not be claimed (Busy)", false, "", BUSY, {"Reports", "LEDs"}},
      {"silent", {}, [](VirtualController&) {}, "Reports",
       "[FAIL] Reports: no report in 1 s: the controller is connected but silent", false, "",
       "Replug the controller; use another port or cable; avoid unpowered hubs.", {}},
      {"reports of another length", {},
       [](VirtualController& c) { c.stream_reports(std::vector<std::uint8_t>(8, 0), 1ms); }, "Reports",
       "[FAIL] Reports: ", true, " per second), 8 bytes each, not the 11 bytes lumenport reads", "Check that the device is a Zidozuze (1CCF:2333) with its own firmware.", {}},
      {"LED transfer failing", {},
       [streaming](VirtualController& c) {
         // The lambda is captured by value because the setup runs after failure_rows has returned,
         // when its local variables are gone.
         streaming(c);
         // The refusal touches transfers to the controller only, so reports still arrive and the
         // check gets as far as the LEDs. EPIPE comes out of libusb as the "Pipe" in the expected
         // line.
         c.refuse_out_transfers(EPIPE);
       },
       "LEDs", "[FAIL] LEDs: the frame lighting everything dim white was not sent (Pipe)", false, "",
       "Replug the controller; try another port or cable; check that the device is a Zidozuze (1CCF:2333).", {}},
  };
}

// Each row gets a new controller, its setup and one run of the panel. A refusal or a stream set
// for one row therefore cannot reach the next.
TEST_F(PanelCheck, EachFailureHasItsLineAdviceAndExitCode) {
  for (const FailureRow& row : failure_rows()) {
    SCOPED_TRACE(row.name);
    controller_.reset();
    start(row.options);
    // After start(), because the setup works on the live controller, and before the run, because
    // the panel sees the state it finds when it starts.
    row.setup(*controller_);
    paneltest::Finished run = paneltest::run_panel({"--check"});
    EXPECT_EQ(run.code, 1) << run.out;
    auto failed = row_of(run.out, row.check);
    ASSERT_TRUE(failed) << run.out;
    // Two ways to compare: the row with other report lengths prints a count and a rate that vary,
    // while the other rows have fixed text and are compared in full.
    if (row.prefix) {
      EXPECT_TRUE(failed->line.starts_with(row.line)) << failed->line;
    } else {
      EXPECT_EQ(failed->line, row.line);
    }
    ASSERT_FALSE(failed->below.empty()) << run.out;
    // The last line below the row, as other lines may stand between the row and its advice. The
    // assertion before it matters, since back() on an empty vector is undefined.
    EXPECT_EQ(failed->below.back(), advice_line(row.advice));
    for (const char* check : row.not_tried) {
      auto skipped = row_of(run.out, check);
      ASSERT_TRUE(skipped) << check;
      // A skipped check still has its row, with the tag [ -- ]. The reason after "not tried: " is
      // left open here.
      EXPECT_TRUE(skipped->line.starts_with(std::string("[ -- ] ") + check + ": not tried: ")) << skipped->line;
    }
    // Only this one failed: the checks before it passed.
    std::size_t failures = 0;
    // The folder holds no segatools.ini, so the host setting gives a warning, and a missing shared
    // block passes. Neither adds a [FAIL] line, and the single failure must be the row's own.
    for (const std::string& line : paneltest::split_lines(run.out)) failures += line.starts_with("[FAIL]") ? 1 : 0;
    EXPECT_EQ(failures, 1u) << run.out;
    // Without a plugged controller the panel opens no handle. Waiting for handle 1 to close would
    // then last the full 20 s and fail.
    if (row.options.controller_plugged) expect_controller_let_go(1);
    if (row.prefix) {
      EXPECT_TRUE(failed->line.ends_with(row.line_end)) << failed->line;
    }
  }
}

// The device node refuses the panel as it refuses a user without the rights to
// it. As root, the panel started from here has no right to override file modes.
TEST_F(PanelCheck, OpenRefusedIsAPermissionProblem) {
  // The controller is plugged in and visible, so the USB check passes and the refusal shows at
  // Open.
  start();
  // Root may open a node whatever its mode. Dropping both capabilities from the bounding set keeps
  // the panel from getting them at its exec, while this process keeps those it has. The drop
  // cannot be undone for this process, which is one more reason for a process per test. It can
  // itself be refused, as in a container, and then the test is skipped.
  if (geteuid() == 0 && (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
                         prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0)) {
    GTEST_SKIP() << "cannot drop the file-mode override for the panel";
  }
  // The folder in which umockdev builds its own /dev and /sys. Without the variable the path below
  // would not lead to the emulated nodes, so the test stops here.
  const char* testbed = std::getenv("UMOCKDEV_DIR");
  ASSERT_NE(testbed, nullptr);
  std::size_t nodes = 0;
  for (const auto& node : std::filesystem::directory_iterator(std::string(testbed) + "/dev/bus/usb/001")) {
    // Mode 0 leaves no one the right to read or write, so opening the node fails with EACCES,
    // which libusb reports as Access.
    ASSERT_EQ(chmod(node.path().c_str(), 0), 0);
    ++nodes;
  }
  // Exactly one node, the controller's. With none the loop would change nothing and the refusal
  // below would have another cause.
  ASSERT_EQ(nodes, 1u);
  paneltest::Finished run = paneltest::run_panel({"--check"});
  EXPECT_EQ(run.code, 1) << run.out;
  auto open = row_of(run.out, "Open");
  ASSERT_TRUE(open) << run.out;
  EXPECT_EQ(open->line, "[FAIL] Open: no permission to open the controller's device node (Access)");
  // The whole list is compared, so the advice must be the single line below the row.
  EXPECT_EQ(open->below, std::vector<std::string>{advice_line(
                             "Give your user read and write access to the controller's device node (for example with "
                             "a udev rule for 1CCF:2333), then replug the controller.")});
  EXPECT_TRUE(row_of(run.out, "Configuration")->line.starts_with("[ -- ] Configuration: not tried: "));

  // With a block left behind the same refusal points at a game too.
  auto block = shared_block::obtain_shared_input(shared_block::Ownership::Owned);
  ASSERT_TRUE(block) << block.error();
  // `block` is still in scope during this run. The node is as closed as before, so the added half
  // of the line can come from the block alone.
  paneltest::Finished again = paneltest::run_panel({"--check"});
  EXPECT_EQ(row_of(again.out, "Open")->line,
            "[FAIL] Open: no permission to open the controller's device node (Access); a shared input block exists: "
            "a game seems to be running, or one left its block behind");
}

// A game running with lumenport holds the controller: the panel says so and
// points at the plain panel, and sees the game's block.
TEST_F(PanelCheck, AGameHoldingTheControllerIsBusy) {
  // This process plays the game: it calls the library's own entry points, so the claim, the shared
  // block and the writer lock are the real ones and not set up by hand.
  start();
  controller_->stream_reports(std::vector<std::uint8_t>(11, 0), 1ms);
  unsetenv("LUMENPORT_LOG");
  // The attach comes before chuni_io_jvs_init, as a host loads the DLL before it calls into it.
  // Once the init has succeeded the controller is taken, and the panel may start.
  on_process_attach();
  ASSERT_EQ(chuni_io_jvs_init(), S_OK_RESULT);
  paneltest::Finished run = paneltest::run_panel({"--check"});
  EXPECT_EQ(run.code, 1) << run.out;
  auto configuration = row_of(run.out, "Configuration");
  ASSERT_TRUE(configuration) << run.out;
  // The start and the end are compared and the middle is left open: a busy controller may refuse
  // the configuration or the claim. Either way the row must end in Busy and the hint at the block.
  EXPECT_TRUE(configuration->line.starts_with("[FAIL] Configuration: ")) << configuration->line;
  EXPECT_TRUE(configuration->line.ends_with(
      "(Busy); a shared input block exists: a game seems to be running, or one left its block behind"))
      << configuration->line;
  EXPECT_EQ(configuration->below, std::vector<std::string>{advice_line(BUSY)});
  // The game's block, and its writer lock held by this process, the game's.
  const std::string shared = row_of(run.out, "Shared block")->line;
  EXPECT_TRUE(shared.starts_with("[ ok ] Shared block: a block exists now (")) << shared;
  EXPECT_NE(shared.find(") and a game holds its writer lock: a game with lumenport is running; "), std::string::npos)
      << shared;
  // The panel's handle (the second) is gone again; the game's claim still stands.
  expect_controller_let_go(2);
  // Counts the transfers of both handles: the game sent no LED data, and the panel must not light
  // a controller it could not claim.
  EXPECT_EQ(controller_->out_transfers().size(), 0u);
}

// The line under the USB row that names the controller at `port` of bus 1.
std::string finding_of(const Row& usb, int port) {
  // The opening " (address " belongs to the pattern so that the port is compared as a whole
  // number: "port 1 (address " does not match a line for port 12.
  const std::string where = "bus 1, port " + std::to_string(port) + " (address ";
  for (const std::string& line : usb.below) {
    // Returns the line without its indent. sizeof counts the closing NUL too, hence the minus one:
    // nine characters go.
    if (line.starts_with(INDENT + where)) return line.substr(sizeof INDENT - 1);
  }
  // An empty string for a port without a line. The callers test it with ends_with, which then
  // fails and prints the run.
  return {};
}

// Two controllers with the same ids, a game holding one of them: the check takes
// the one lumenport would open, the first that opens and claims (the other one),
// says there are two, and its LED frames go there.
TEST_F(PanelCheck, WithTwoControllersTheOneLumenportWouldOpenIsChecked) {
  start();
  // The index of the added controller. The one made by start() has the index 0, and the calls that
  // take a controller use these indexes, not ports or handles.
  const std::size_t second = controller_->add_controller();
  // Both send reports, so being silent cannot be what tells them apart: the game's claim is the
  // single difference.
  for (std::size_t c : {std::size_t{0}, second}) controller_->stream_reports(std::vector<std::uint8_t>(11, 0), 1ms, c);
  unsetenv("LUMENPORT_LOG");
  on_process_attach();
  ASSERT_EQ(chuni_io_jvs_init(), S_OK_RESULT);
  // Which of the two the library takes depends on the order libusb lists them in, so it is read
  // from the recorded events and not assumed to be the first. A refused claim does not count.
  std::optional<std::size_t> game;
  for (const VirtualController::Event& event : controller_->events()) {
    if (event.op == VirtualController::Op::Claim && event.error == 0) game = event.controller;
  }
  ASSERT_TRUE(game);
  // With two controllers the free one is the other index: `second` if the game has 0, otherwise 0.
  const std::size_t free_one = *game == 0 ? second : 0;

  paneltest::Finished run = paneltest::run_panel({"--check"});
  auto usb = row_of(run.out, "USB");
  ASSERT_TRUE(usb) << run.out;
  EXPECT_TRUE(usb->line.starts_with("[ ok ] USB: controller 1CCF:2333 found (bus 1, address ")) << usb->line;
  EXPECT_TRUE(
      usb->line.ends_with("); 2 are connected, this is the one lumenport would open (the first that opens and claims)"))
      << usb->line;
  // One line for each, by its port: how far the search got with it.
  EXPECT_TRUE(finding_of(*usb, controller_->port(*game)).ends_with("): opened, configuration 1 was refused (Busy)"))
      << run.out;
  // "Checked below" ties this line to the rows after it: Open, Configuration, Reports and LEDs
  // speak of the free controller.
  EXPECT_TRUE(finding_of(*usb, controller_->port(free_one)).ends_with("): opened and claimed, sends reports, checked below"))
      << run.out;
  EXPECT_EQ(row_of(run.out, "Open")->line, "[ ok ] Open: the controller was opened");
  EXPECT_EQ(row_of(run.out, "Configuration")->line, "[ ok ] Configuration: configuration 1 set, interface 0 claimed");
  EXPECT_TRUE(row_of(run.out, "Reports")->line.starts_with("[ ok ] Reports: ")) << run.out;
  EXPECT_TRUE(row_of(run.out, "LEDs")->line.starts_with("[ ok ] LEDs: ")) << run.out;
  const std::vector<VirtualController::OutTransfer> frames = controller_->out_transfers();
  ASSERT_EQ(frames.size(), 2u);
  // The controller index of each frame shows where the light went. A frame on the game's
  // controller would fail here even if the printed rows were right.
  for (const VirtualController::OutTransfer& frame : frames) EXPECT_EQ(frame.controller, free_one);
}

// The port of the controller a libusb context made now lists first, as the
// panel's own, made later, lists them.
int first_listed_port() {
  // A context of its own, closed again before the function returns, so nothing stays open when the
  // panel lists the devices. The -1 for a failure is no valid port, and the caller's assertion
  // catches it.
  libusb_context* context = nullptr;
  if (libusb_init(&context) != 0) return -1;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  int port = -1;
  // Stops at the first controller whose port is found. A negative count, libusb's sign of an
  // error, skips the loop and leaves -1.
  for (ssize_t i = 0; i < count && port < 0; ++i) {
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(list[i], &descriptor);
    if (descriptor.idVendor != VirtualController::VENDOR_ID || descriptor.idProduct != VirtualController::PRODUCT_ID) {
      continue;
    }
    std::uint8_t numbers[7] = {};
    // A result of 1 means a device directly at a port of the root, whose number is then the whole
    // path. For a deeper device the port stays -1 and the search goes on.
    if (libusb_get_port_numbers(list[i], numbers, 7) == 1) port = numbers[0];
  }
  // The list exists only when the count is not negative. Its 1 gives back the reference to each
  // device, which has to happen before the context is closed.
  if (count >= 0) libusb_free_device_list(list, 1);
  libusb_exit(context);
  return port;
}

// Two controllers, one of them silent, listed first or second: the check reads
// each, names the silent one by its bus and port, and checks the live one,
// which lumenport ends up reading; the run passes with a warning. With both
// silent the one lumenport would open is checked and its Reports row fails as
// for one.
TEST_F(PanelCheck, WithTwoControllersASilentOneIsNamedByItsBusAndPort) {
  // Which one is listed first decides the wording, so the test finds out the order and then runs
  // with the silent controller in each of the two places. A third run has both silent.
  start();
  const std::size_t second = controller_->add_controller();
  const int first_port = first_listed_port();
  // Guards the two lines below: with a port of neither controller, or the -1 of a failed listing,
  // they would quietly take `second` for the first one listed.
  ASSERT_TRUE(first_port == controller_->port(0) || first_port == controller_->port(second)) << first_port;
  const std::size_t listed_first = first_port == controller_->port(0) ? 0 : second;
  const std::size_t listed_second = listed_first == 0 ? second : 0;
  // With path= and a matching DLL the host setting passes. A missing file would add a warning of
  // its own, and the verdict below expects exactly one, that of the silent controller.
  write_ini("[chuniio]\npath=lumenport.dll\n");
  write_dll("lumenport.dll");

  struct Order {
    // Controllers by index. The other two fields are the ends of the USB and the Reports line,
    // which differ because lumenport waits 2 s on a silent controller only when it comes first.
    std::size_t silent;
    std::size_t live;
    std::string usb_end;
    std::string reports_end;
  };
  const Order orders[] = {
      {listed_first, listed_second,
       "); 2 are connected, this is the one lumenport would use (the first that opens, claims and sends: it leaves a "
       "silent one after 2 s)",
       ": lumenport leaves it for this one after 2 s"},
      {listed_second, listed_first,
       "); 2 are connected, this is the one lumenport would open (the first that opens and claims)",
       ": lumenport takes this one first"},
  };
  for (const Order& order : orders) {
    SCOPED_TRACE(order.silent == listed_first ? "the silent one listed first" : "the silent one listed second");
    // Both calls are needed in each round: in the second one the roles change, so the controller
    // that was sending is stopped and the silent one starts.
    controller_->silence(order.silent);
    controller_->stream_reports(std::vector<std::uint8_t>(11, 0), 1ms, order.live);
    // The transfers add up over the runs on the same controllers: 0 before the first round and 2
    // before the second. The frames from this index on are those of this run.
    const std::size_t frames_before = controller_->out_transfers().size();
    paneltest::Finished run = paneltest::run_panel({"--check"});
    EXPECT_EQ(run.code, 0) << run.out;
    auto usb = row_of(run.out, "USB");
    ASSERT_TRUE(usb) << run.out;
    EXPECT_TRUE(usb->line.ends_with(order.usb_end)) << usb->line;
    // One line for each controller and none besides. The comparison with front() below needs at
    // least one.
    ASSERT_EQ(usb->below.size(), 2u) << run.out;
    const std::string silent_line = finding_of(*usb, controller_->port(order.silent));
    const std::string live_line = finding_of(*usb, controller_->port(order.live));
    EXPECT_TRUE(silent_line.ends_with("): opened and claimed, silent: no report in 1 s")) << run.out;
    EXPECT_TRUE(live_line.ends_with("): opened and claimed, sends reports, checked below")) << run.out;
    // finding_of has cut the indent off, so it is put back for the comparison. The order of the
    // lines follows the listing, whichever controller is silent.
    EXPECT_EQ(usb->below.front(), INDENT + finding_of(*usb, controller_->port(listed_first)))
        << "not in the order lumenport tries them";
    auto reports = row_of(run.out, "Reports");
    ASSERT_TRUE(reports) << run.out;
    EXPECT_TRUE(reports->line.starts_with("[warn] Reports: ")) << reports->line;
    EXPECT_TRUE(reports->line.ends_with(", 11 bytes each; the controller at bus 1, port " +
                                        std::to_string(controller_->port(order.silent)) +
                                        " sends nothing (no report in 1 s)" + order.reports_end))
        << reports->line;
    // A silent second controller is a warning, not a failure: the verdict still reads as passed,
    // and the exit code above is 0.
    EXPECT_EQ(paneltest::split_lines(run.out).back(), "All checks passed (1 warning).");
    // Every handle was let go; the LED frames went to the live one.
    for (const VirtualController::Event& event : controller_->events()) {
      // Goes through the handles of this round and of those before it. The earlier ones have long
      // been closed, so for them the wait ends at once.
      if (event.op == VirtualController::Op::Open) expect_controller_let_go(event.handle);
    }
    const std::vector<VirtualController::OutTransfer> frames = controller_->out_transfers();
    ASSERT_EQ(frames.size(), frames_before + 2);
    for (std::size_t f = frames_before; f < frames.size(); ++f) EXPECT_EQ(frames[f].controller, order.live);
  }

  // Both silent: the first listed is checked.
  const std::size_t silent = listed_first;
  const std::size_t other = listed_second;
  // After the last round one of the two is silent already. Both are silenced here all the same, so
  // that this part does not depend on the order of the rounds.
  controller_->silence(silent);
  controller_->silence(other);
  // The JSON form is used because it says of each controller whether it was checked, which the
  // three searches below follow from the first entry to the second.
  paneltest::Finished quiet = paneltest::run_panel({"--check", "--json"});
  EXPECT_EQ(quiet.code, 1) << quiet.out;
  EXPECT_EQ(paneltest::json_error(quiet.out.substr(0, quiet.out.size() - 1)), std::nullopt) << quiet.out;
  const std::string where_silent = "bus 1, port " + std::to_string(controller_->port(silent));
  const std::string where_other = "bus 1, port " + std::to_string(controller_->port(other));
  EXPECT_NE(quiet.out.find("none sends reports, this is the one lumenport would open (the first that opens and "
                           "claims)\",\"advice\":\"\",\"controllers\":[{\"where\":\"" + where_silent),
            std::string::npos)
      << quiet.out;
  // Joins the end of the first entry to the start of the second: silent as both are, the one
  // listed first is the one marked as checked.
  EXPECT_NE(quiet.out.find("\"result\":\"silent\",\"checked\":true},{\"where\":\"" + where_other),
            std::string::npos)
      << quiet.out;
  EXPECT_NE(quiet.out.find("\"result\":\"silent\",\"checked\":false}]}"), std::string::npos) << quiet.out;
  EXPECT_NE(quiet.out.find("{\"name\":\"Reports\",\"result\":\"failed\",\"detail\":\"no report in 1 s: the "
                           "controller is connected but silent\""),
            std::string::npos)
      << quiet.out;
}

struct KeyboardRow {
  const char* name;
  // nullopt means no file at all, which is another case than an empty file and gives another line.
  std::optional<std::string> ini;
  std::string line;
};

// ASCII text as UTF-16, little-endian, after its byte-order mark.
std::string utf16le(const std::string& ascii) {
  std::string bytes = "\xFF\xFE";
  // An ASCII character needs the low byte alone, so a zero follows it: '[' becomes 5B 00. The
  // braces make a string of exactly two characters; a literal with a NUL would end before it.
  for (char c : ascii) bytes += std::string{c, '\0'};
  return bytes;
}

TEST_F(PanelCheck, KeyboardShowsTheKeysTheLibraryReads) {
  // The keyboard check needs no controller. Without one the panel ends sooner, and the exit code
  // is 1 for that reason in each row, whatever the keyboard line says.
  start({.controller_plugged = false});
  // The file the native reader really reads: segatools.ini in the current folder.
  const std::string where = folder_.path() + "/segatools.ini";
  // The rows show these rules: a key missing from [io3] keeps its default, so test=65 alone leaves
  // 50 and 51; a word reads as 0 and a negative number as written, and both fail; letter case and
  // blanks inside the brackets' edges are accepted; a blank or a sign within the name makes a near
  // miss, which is reported only when no real [io3] exists.
  const std::vector<KeyboardRow> rows = {
      {"no file", std::nullopt,
       "[ ok ] Keyboard: test 49 (1), service 50 (2), coin 51 (3); " + where + " not found: the defaults apply"},
      {"no [io3] section", "[io4]\ntest=112\n",
       "[ ok ] Keyboard: test 49 (1), service 50 (2), coin 51 (3); " + where +
           " found, without an [io3] section: the defaults apply"},
      {"section in another letter case, keys set", "; keys\n[other]\ncoin=1\n  [ IO3 ] \r\ncoin=45\r\ntest=65\r\n",
       "[ ok ] Keyboard: test 65 (A), service 50 (2), coin 45 (Insert); " + where + " found, with an [io3] section"},
      {"UTF-16 with its byte-order mark", utf16le("[io3]\r\ntest=66\r\n"),
       "[ ok ] Keyboard: test 66 (B), service 50 (2), coin 51 (3); " + where + " found, with an [io3] section"},
      {"a value that is no number", "[io3]\nservice=two\n",
       "[FAIL] Keyboard: test 49 (1), service 0 (no key name), coin 51 (3); " + where +
           " found, with an [io3] section; not a virtual-key code: service"},
      {"a negative value, shown as written", "[io3]\nservice=-5\n",
       "[FAIL] Keyboard: test 49 (1), service -5 (no key name), coin 51 (3); " + where +
           " found, with an [io3] section; not a virtual-key code: service"},
      {"a near miss with a blank", "[io 3]\ntest=112\n",
       "[warn] Keyboard: test 49 (1), service 50 (2), coin 51 (3); " + where +
           " found, without an [io3] section: the defaults apply; its section [io 3] looks like a misspelt [io3]"},
      {"a near miss with punctuation", "[chuniio]\n[IO_3]\n",
       "[warn] Keyboard: test 49 (1), service 50 (2), coin 51 (3); " + where +
           " found, without an [io3] section: the defaults apply; its section [IO_3] looks like a misspelt [io3]"},
      {"a near miss by two letters swapped", "[oi3]\n",
       "[warn] Keyboard: test 49 (1), service 50 (2), coin 51 (3); " + where +
           " found, without an [io3] section: the defaults apply; its section [oi3] looks like a misspelt [io3]"},
      {"a near miss beside the real section", "[io 3]\n[io3]\ntest=65\n",
       "[ ok ] Keyboard: test 65 (A), service 50 (2), coin 51 (3); " + where + " found, with an [io3] section"},
  };
  for (const KeyboardRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Removing a file that is not there is no error, so this also serves the first row. It has to
    // come before the write: the row without a file must not find the one of the row before.
    std::filesystem::remove(testkit::join_path(folder_.path(), "segatools.ini"));
    if (row.ini) write_ini(*row.ini);
    paneltest::Finished run = paneltest::run_panel({"--check"});
    EXPECT_EQ(run.code, 1);  // no controller
    auto keyboard = row_of(run.out, "Keyboard");
    ASSERT_TRUE(keyboard) << run.out;
    EXPECT_EQ(keyboard->line, row.line);
    // The rows with a near miss must advise a new name for the section. The start of the advice is
    // enough here, because the line compared above already holds the section's name.
    if (row.line.starts_with("[warn]")) {
      ASSERT_FALSE(keyboard->below.empty());
      EXPECT_TRUE(keyboard->below.back().starts_with(advice_line("Rename the section ["))) << keyboard->below.back();
    }
  }
}

// What the library's reader does not read is no key file to it: a folder, a
// FIFO (which it never opens), a file past its size limit. The check says so,
// and ends: a FIFO is never opened, and a sparse file of 16 GiB, which reads as
// zero bytes, is not read through.
TEST_F(PanelCheck, KeyboardNamesAKeyFileTheLibraryDoesNotRead) {
  start({.controller_plugged = false});
  const std::string path = testkit::join_path(folder_.path(), "segatools.ini");
  const std::string where = folder_.path() + "/segatools.ini";
  // The defaults, which each row must show. They are the proof that nothing was read from the
  // thing named segatools.ini.
  const std::string keys = "[ ok ] Keyboard: test 49 (1), service 50 (2), coin 51 (3); ";
  // Hides the outer Row within this test. row_without_controller still returns the outer one, and
  // its `line` is compared with the `line` of this one.
  struct Row {
    const char* name;
    std::function<void()> make;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"a folder", [&] { std::filesystem::create_directory(path); }, keys + where + " is not a file: the defaults apply"},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
       keys + where + " is not a file: the defaults apply"},
      {"a sparse file of 16 GiB with a section at its end",
       [&] {
         // An empty file comes first, because resize_file needs one that exists.
         write_ini("");
         // 16 << 30 is 17,179,869,184 bytes, more than an int holds, hence the cast before the
         // shift. The added range is a hole that reads as zeros and takes next to no space on the
         // disk.
         std::filesystem::resize_file(path, std::uintmax_t{16} << 30);
         // The mode `in` keeps the file's content, where a plain ofstream would cut it to nothing,
         // and `ate` puts the text at its end. If the panel read that far, test would be 65 and
         // not 49.
         std::ofstream(path, std::ios::binary | std::ios::in | std::ios::ate) << "\n[io3]\ntest=65\n";
       },
       keys + where + " found, but larger than the 4 MiB lumenport reads: the defaults apply"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // remove takes a file, an empty folder and a FIFO alike. It must come before make(), since
    // mkfifo fails when the name exists.
    std::filesystem::remove(path);
    row.make();
    // The 20 s limit in row_without_controller does the other half of the work here: opening a
    // FIFO that has no writer would block the panel until then.
    EXPECT_EQ(row_without_controller("Keyboard").line, row.line);
  }
  std::filesystem::remove(path);
}

// The host setting: each key's DLL as the check finds it. The check reads the
// file's bytes only: a folder, a FIFO, a hostile image and a 4 GiB file all
// end in a line.
TEST_F(PanelCheck, HostSettingChecksTheDllEachKeyNames) {
  start({.controller_plugged = false});
  const std::string folder = folder_.path();
  const std::string version = LUMENPORT_VERSION_AND_COMMIT;
  // The advice strings that come back in several rows. Those for a missing partner key are
  // appended to the advice about the DLL itself, in the order in which the panel prints them.
  const std::string set64 = "Set path64=lumenport_x64.dll in the [chuniio] section of segatools.ini.";
  const std::string set_path =
      "Set path=lumenport.dll (lumenport_x64.dll for a 64-bit game) in the [chuniio] section of segatools.ini.";
  // What a row with one of path32 and path64 adds about the other.
  const std::string no64 = "; path64 is not set: a host that reads path32 and path64 needs both";
  const std::string no32 = "; path32 is not set: a host that reads path32 and path64 needs both";
  // Starts with a blank because it usually follows another sentence. Where it is the whole advice,
  // as for the 4 GiB DLL, substr(1) takes the blank off.
  const std::string add64 = " Add the line path64=lumenport_x64.dll under [chuniio] in segatools.ini.";
  const std::string add32 = " Add the line path32=lumenport.dll under [chuniio] in segatools.ini.";
  struct Row {
    const char* name;
    std::optional<std::string> ini;
    std::function<void()> make;
    std::string line;
    std::string advice;  // empty for a passed row
  };
  // Both fields are needed for a sound 64-bit image: the machine type 0x8664 and the 64-bit form
  // of the header. One without the other counts as a damaged file.
  const paneltest::PeSpec dll64{.machine = 0x8664, .pe32_plus = true, .product_version = version};
  // Each row is a whole folder: an ini, the files it names and the line that results. A row with
  // path32 or path64 alone carries the note about the other key besides its own finding, so even a
  // sound DLL is a warning there. Quotes around a value are taken off, and a backslash separates
  // folders here too.
  const std::vector<Row> rows = {
      // Run in another folder than the game's: nothing was checked, and there is
      // no file to add a line to.
      {"no file", std::nullopt, [] {},
       "[warn] Host setting: no segatools.ini in " + folder + ": the host setting and the keys were not checked",
       "Run the check from the game's folder, the one with its segatools.ini: cd <the game's folder>, then \"" +
           std::filesystem::canonical(LUMENPORT_PANEL_PATH).string() + "\" --check."},
      {"path32 and path64", "[chuniio]\npath32=lumenport.dll\npath64=\"lumenport_x64.dll\"\n",
       [&] {
         write_dll("lumenport.dll");
         write_dll("lumenport_x64.dll", dll64);
       },
       "[ ok ] Host setting: path32=lumenport.dll: lumenport " + version + ", 32-bit; path64=lumenport_x64.dll: "
           "lumenport " + version + ", 64-bit",
       ""},
      {"path naming the 64-bit DLL in a folder, with backslashes", "[chuniio]\npath=io\\lumenport_x64.dll\n",
       [&] {
         // The folder has to exist first: write_dll creates the file and not the path to it.
         std::filesystem::create_directory(testkit::join_path(folder, "io"));
         write_dll("io/lumenport_x64.dll", dll64);
       },
       "[ ok ] Host setting: path=io\\lumenport_x64.dll: lumenport " + version +
           ", 64-bit (for a 64-bit game process; lumenport.dll is for a 32-bit one)",
       ""},
      {"path64 naming the 32-bit DLL", "[chuniio]\npath64=lumenport.dll\n", [&] { write_dll("lumenport.dll"); },
       "[FAIL] Host setting: path64=lumenport.dll: path64 must name the 64-bit DLL, lumenport_x64.dll; this is the "
       "32-bit one" + no32,
       set64 + add32},
      {"a missing file", "[chuniio]\npath=lumenport.dll\n", [] {},
       "[FAIL] Host setting: path=lumenport.dll: " + folder +
           "/lumenport.dll not found (a bare name is looked up in the game's folder)",
       "Copy the DLL from lumenport's zip into the game's folder (a relative path is taken from there), or correct "
       "path= in the [chuniio] section of segatools.ini."},
      {"a folder", "[chuniio]\npath=lumenport.dll\n",
       [&] { std::filesystem::create_directory(testkit::join_path(folder, "lumenport.dll")); },
       "[FAIL] Host setting: path=lumenport.dll: " + folder + "/lumenport.dll is not a file", set_path},
      {"a FIFO", "[chuniio]\npath=lumenport.dll\n",
       [&] { ASSERT_EQ(mkfifo(testkit::join_path(folder, "lumenport.dll").c_str(), 0600), 0); },
       "[FAIL] Host setting: path=lumenport.dll: " + folder + "/lumenport.dll is not a file", set_path},
      {"a text file", "[chuniio]\npath=segatools.ini\n", [] {},
       "[FAIL] Host setting: path=segatools.ini: " + folder + "/segatools.ini is not a Windows DLL", set_path},
      {"a truncated image", "[chuniio]\npath=lumenport.dll\n",
       [&] {
         // Keeps the first 128 bytes of a sound image, so the file starts as a DLL does and ends
         // before it is complete. The check must answer with a line instead of reading past the
         // end.
         testkit::write_file(testkit::join_path(folder, "lumenport.dll"),
                             paneltest::pe_image({.product_version = version}).substr(0, 0x80));
       },
       "[FAIL] Host setting: path=lumenport.dll: " + folder + "/lumenport.dll is not a Windows DLL", set_path},
      {"a program", "[chuniio]\npath=lumenport.dll\n",
       [&] { write_dll("lumenport.dll", {.dll = false, .product_version = version}); },
       "[FAIL] Host setting: path=lumenport.dll: " + folder + "/lumenport.dll is a Windows program, not a DLL",
       set_path},
      {"another I/O DLL", "[chuniio]\npath32=chuniio.dll\n",
       [&] { write_dll("chuniio.dll", {.product_name = "segatools", .product_version = "1.0"}); },
       "[warn] Host setting: path32=chuniio.dll: a 32-bit DLL, not lumenport: its product name is \"segatools\"" + no64,
       "Set path32=lumenport.dll in the [chuniio] section of segatools.ini for lumenport to be the game's I/O." + add64},
      {"a DLL without a version resource", "[chuniio]\npath32=chuniio.dll\n",
       [&] { write_dll("chuniio.dll", {.version_resource = false, .product_version = version}); },
       "[warn] Host setting: path32=chuniio.dll: a 32-bit DLL, not lumenport: it has no product name" + no64,
       "Set path32=lumenport.dll in the [chuniio] section of segatools.ini for lumenport to be the game's I/O." + add64},
      {"another version of lumenport", "[chuniio]\npath32=lumenport.dll\n",
       [&] { write_dll("lumenport.dll", {.product_version = "0.0.9 (commit 0123456789ab)"}); },
       "[warn] Host setting: path32=lumenport.dll: lumenport 0.0.9 (commit 0123456789ab), 32-bit, older than this "
       "panel's " + version + no64,
       "Copy lumenport.dll from the panel's zip into the game's folder: the panel's is newer." + add64},
      {"a DLL without the host's functions", "[chuniio]\npath32=lumenport.dll\n",
       [&] { write_dll("lumenport.dll", {.product_version = version, .exports = std::vector<std::string>{"DllMain"}}); },
       "[FAIL] Host setting: path32=lumenport.dll: lumenport " + version +
           ", 32-bit, without any of the ten chuni_io_* functions a host takes: no I/O DLL of this game" + no64,
       "Copy lumenport.dll from lumenport's zip into the game's folder again." + add64},
      {"a value too long", "[chuniio]\npath32=" + std::string(40000, 'x') + "\n", [] {},
       "[FAIL] Host setting: path32=" + std::string(60, 'x') + "...: the value is too long: it fills the 32767 "
       "characters the panel reads, far more than any path to a DLL" + no64,
       "Set path32=lumenport.dll in the [chuniio] section of segatools.ini." + add64},
      {"a sparse DLL of 4 GiB", "[chuniio]\npath32=lumenport.dll\n",
       [&] {
         write_dll("lumenport.dll");
         // 4 << 30 is 4,294,967,296, one more than 32 bits can hold, so a size kept in 32 bits
         // would come out as 0. The image at the start stays as it was, and the line must be the
         // same as for the file in its usual size.
         std::filesystem::resize_file(testkit::join_path(folder, "lumenport.dll"), std::uintmax_t{4} << 30);
       },
       "[warn] Host setting: path32=lumenport.dll: lumenport " + version + ", 32-bit" + no64, add64.substr(1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Empties the folder completely, the io folder and the FIFO included. A DLL left over from
    // another row would turn "not found" into a pass.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) std::filesystem::remove_all(entry.path());
    if (row.ini) write_ini(*row.ini);
    // After the ini, because the files are what its lines name. In the row with the text file that
    // is segatools.ini itself, and make() has nothing to add.
    row.make();
    // auto, because Row names the struct of this test here and not the one that is returned.
    const auto host = row_without_controller("Host setting");
    EXPECT_EQ(host.line, row.line);
    // The list is compared as a whole: a passed row must have nothing below it, any other exactly
    // one line with the complete advice.
    EXPECT_EQ(host.below, row.advice.empty() ? std::vector<std::string>{}
                                             : std::vector<std::string>{advice_line(row.advice)});
  }
}

// What the file holds when the host's setting is not what the player meant: a
// section or a key the host does not read, the sample's lines still commented
// out, two [chuniio] sections (the host reads the first one only), one of
// path32 and path64 without the other. Each names what the file holds and the
// line to change.
TEST_F(PanelCheck, HostSettingNamesWhatTheFileHoldsInstead) {
  start({.controller_plugged = false});
  const std::string folder = folder_.path();
  const std::string where = folder + "/segatools.ini";
  const std::string version = LUMENPORT_VERSION_AND_COMMIT;
  // The start of the line whenever the first [chuniio] names no DLL. Each row then adds what the
  // file holds instead, in the order the panel gives it.
  const std::string no_dll = "[FAIL] Host setting: " + where +
                             " names no I/O DLL under [chuniio] (no path, path32 or path64): the game does not load "
                             "lumenport";
  const std::string add_path =
      "Add the line path=lumenport.dll under [chuniio] in segatools.ini (a host that loads a 32-bit and a 64-bit DLL "
      "reads path32=lumenport.dll and path64=lumenport_x64.dll instead).";
  const std::string lumenport32 = "path=lumenport.dll: lumenport " + version +
                                  ", 32-bit (for a 32-bit game process; lumenport_x64.dll is for a 64-bit one)";
  struct Row {
    const char* name;
    std::string ini;
    std::string line;
    std::string advice;
  };
  const std::vector<Row> rows = {
      {"a section one letter off", "[chunio]\npath=lumenport.dll\n",
       no_dll + "; it has no [chuniio] section; its section [chunio] looks like a misspelt [chuniio]",
       "Rename the section [chunio] to [chuniio] in segatools.ini: the host reads its setting from [chuniio] only."},
      {"a section with punctuation, after another module's", "[aimeio]\npath=aimeio.dll\n[Chuni_IO]\npath=lumenport.dll\n",
       no_dll + "; it has no [chuniio] section; its section [Chuni_IO] looks like a misspelt [chuniio]",
       "Rename the section [Chuni_IO] to [chuniio] in segatools.ini: the host reads its setting from [chuniio] only."},
      // The [chuniio] of the file as it came, and the player's lines under another name.
      {"a near miss beside an empty [chuniio]", "[chuniio]\npath=\n\n[chuni io]\npath=lumenport.dll\n",
       no_dll + "; its section [chuni io] looks like a misspelt [chuniio]; path= (line 2) names no file",
       "Move the lines of [chuni io] into the [chuniio] section at line 1 of segatools.ini, and delete [chuni io]: "
       "the host reads its setting from [chuniio] only."},
      {"no section, nothing like it", "[aimeio]\npath=aimeio.dll\n[io4]\n", no_dll + "; it has no [chuniio] section",
       add_path},
      {"keys the host does not read", "[chuniio]\npath_32=lumenport.dll\npath_64=lumenport_x64.dll\n",
       no_dll + "; the host does not read path_32= and path_64= (lines 2 and 3) under [chuniio]: it reads path, "
                "path32 and path64 only",
       "Write the key as path (or as path32 and path64) instead of path_32= and path_64= under [chuniio] in "
       "segatools.ini."},
      {"another module's key and a typo, CR LF", "[chuniio]\r\ndllpath=lumenport.dll\r\npaht = lumenport.dll\r\n",
       no_dll + "; the host does not read dllpath= and paht= (lines 2 and 3) under [chuniio]: it reads path, path32 "
                "and path64 only",
       "Write the key as path (or as path32 and path64) instead of dllpath= and paht= under [chuniio] in "
       "segatools.ini."},
      {"the sample's lines, commented out",
       ";[chuniio]\n;path=lumenport.dll\n\n;[chuniio]\n;path32=lumenport.dll\n;path64=lumenport_x64.dll\n\n[io3]\n"
       "; a comment about path=x\ntest=49\n;path=y\n",
       no_dll + "; it has no [chuniio] section; commented out: ;[chuniio], ;path=lumenport.dll, ;[chuniio], "
                ";path32=lumenport.dll and ;path64=lumenport_x64.dll (lines 1, 2, 4, 5 and 6)",
       "Take the ; (or #) off the start of the lines the host needs among lines 1, 2, 4, 5 and 6 of segatools.ini: "
       "lines commented out, as in the sample, are not read."},
      {"a comment that names [chuniio] in a sentence, as the sample does",
       "; [chuniio] names the I/O DLL the host loads. Uncomment one of the two forms,\n;[chuniio]\n;path=lumenport.dll\n",
       no_dll + "; it has no [chuniio] section; commented out: ;[chuniio] and ;path=lumenport.dll (lines 2 and 3)",
       "Take the ; (or #) off the start of the lines the host needs among lines 2 and 3 of segatools.ini: lines "
       "commented out, as in the sample, are not read."},
      {"commented out under [chuniio], and an empty path",
       "[chuniio]\n; Enter the path of the I/O DLL here.\n# path = lumenport.dll\npath=\n",
       no_dll + "; path= (line 4) names no file; commented out: # path = lumenport.dll (line 3)",
       "Take the ; (or #) off the start of line 3 of segatools.ini: lines commented out, as in the sample, are not "
       "read."},
      {"two sections, an old one first", "[chuniio]\npath=chuniio_old.dll\n\n[io3]\ntest=49\n\n[chuniio]\npath=lumenport.dll\n",
       "[FAIL] Host setting: segatools.ini has 2 [chuniio] sections: the host reads the first one only (line 1: "
       "path=chuniio_old.dll), not the second (line 7: path=lumenport.dll); path=chuniio_old.dll: " + folder +
           "/chuniio_old.dll not found (a bare name is looked up in the game's folder)",
       "Keep one [chuniio] section in segatools.ini: put the lines the host needs into the one at line 1 and delete "
       "the one at line 7. Copy the DLL from lumenport's zip into the game's folder (a relative path is taken from "
       "there), or correct path= in the [chuniio] section of segatools.ini."},
      {"two sections, the first without path", "[chuniio]\n\n[chuniio]\npath=lumenport.dll\n",
       no_dll + "; segatools.ini has 2 [chuniio] sections: the host reads the first one only (line 1: no keys), not "
                "the second (line 3: path=lumenport.dll)",
       "Keep one [chuniio] section in segatools.ini: put the lines the host needs into the one at line 1 and delete "
       "the one at line 3."},
      {"two sections alike, UTF-16", utf16le("[chuniio]\r\npath=lumenport.dll\r\n[CHUNIIO]\r\npath=lumenport.dll\r\n"),
       "[warn] Host setting: segatools.ini has 2 [chuniio] sections: the host reads the first one only (line 1: "
       "path=lumenport.dll), not the second (line 3: path=lumenport.dll); " + lumenport32,
       "Keep one [chuniio] section in segatools.ini: put the lines the host needs into the one at line 1 and delete "
       "the one at line 3."},
      {"three sections", "[chuniio]\npath=lumenport.dll\n[chuniio]\npath32=a.dll\npath64=b.dll\n[chuniio]\n",
       "[warn] Host setting: segatools.ini has 3 [chuniio] sections: the host reads the first one only (line 1: "
       "path=lumenport.dll), not the others (line 3: path32=a.dll, path64=b.dll; line 6: no keys); " + lumenport32,
       "Keep one [chuniio] section in segatools.ini: put the lines the host needs into the one at line 1 and delete "
       "the ones at lines 3 and 6."},
      {"path32 alone", "[chuniio]\npath32=lumenport.dll\n",
       "[warn] Host setting: path32=lumenport.dll: lumenport " + version +
           ", 32-bit; path64 is not set: a host that reads path32 and path64 needs both",
       "Add the line path64=lumenport_x64.dll under [chuniio] in segatools.ini."},
      {"path64 alone", "[chuniio]\npath64=lumenport_x64.dll\n",
       "[warn] Host setting: path64=lumenport_x64.dll: lumenport " + version +
           ", 64-bit; path32 is not set: a host that reads path32 and path64 needs both",
       "Add the line path32=lumenport.dll under [chuniio] in segatools.ini."},
      {"path32 and a misspelt path64", "[chuniio]\npath32=lumenport.dll\npath_64=lumenport_x64.dll\n",
       "[warn] Host setting: path32=lumenport.dll: lumenport " + version +
           ", 32-bit; path64 is not set: a host that reads path32 and path64 needs both; the host does not read "
           "path_64= (line 3) under [chuniio]: it reads path, path32 and path64 only",
       "Add the line path64=lumenport_x64.dll under [chuniio] in segatools.ini. Write the key as path (or as path32 "
       "and path64) instead of path_64= under [chuniio] in segatools.ini."},
      {"path with a commented-out line beside it", "[chuniio]\n;path=chuniio_old.dll\npath=lumenport.dll\n",
       "[ ok ] Host setting: " + lumenport32, ""},
  };
  // Both DLLs stay for the whole test and just the ini changes, so a row's result comes from its
  // text. chuniio_old.dll is never written, which is why the row that names it first ends in "not
  // found".
  write_dll("lumenport.dll");
  write_dll("lumenport_x64.dll", {.machine = 0x8664, .pe32_plus = true, .product_version = version});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Replaces the text of the row before completely, so the line numbers expected below count
    // from this row's text alone.
    write_ini(row.ini);
    const auto host = row_without_controller("Host setting");
    EXPECT_EQ(host.line, row.line);
    EXPECT_EQ(host.below, row.advice.empty() ? std::vector<std::string>{}
                                             : std::vector<std::string>{advice_line(row.advice)});
  }

  // What the JSON adds: the sections' lines, the near miss, the commented-out lines.
  write_ini("[chunio]\n;[chuniio]\n;path=lumenport.dll\n");
  paneltest::Finished json = paneltest::run_panel({"--check", "--json"}, 20s);
  EXPECT_EQ(paneltest::json_error(json.out), std::nullopt) << json.out;
  EXPECT_NE(json.out.find("\"file_found\":true,\"keys\":[],\"sections\":[],\"near_miss\":\"chunio\","
                          "\"commented_out\":[2,3]}"),
            std::string::npos)
      << json.out;
  write_ini("[chuniio]\npath=lumenport.dll\n[chuniio]\n");
  json = paneltest::run_panel({"--check", "--json"}, 20s);
  EXPECT_NE(json.out.find("\"product_version\":\"" + version + "\"}],\"sections\":[1,3]}"), std::string::npos)
      << json.out;
}

// Whether a game runs, told by the block's writer lock (which this process
// takes as a game does), and whether its block is there.
TEST_F(PanelCheck, SharedBlockSaysWhetherAGameHoldsTheWriterLock) {
  // The controller plays no part here. The four rows are the combinations of a block that exists
  // or not and a lock that is held or not, since the panel must not take the one for the other.
  start({.controller_plugged = false});
  const std::string temp = temp_.path();
  // The folder for blocks below the temporary folder, and the block's own path in it. The panel
  // names whichever of the two folders exists: the temporary one at first, this one once a block
  // or a lock was made.
  const std::string facility = testkit::join_path(temp, shared_block::FACILITY_DIRECTORY);
  const std::string block = testkit::join_path(facility, shared_block::SHARED_INPUT_ID);
  struct Row {
    const char* name;
    bool block;
    bool lock;
    std::string line;
  };
  // The lock alone decides whether a game is said to run. A block without it was left behind, and
  // a lock without a block is a game that is starting or could not make one.
  const std::vector<Row> rows = {
      {"neither", false, false, "[ ok ] Shared block: no block now (no game with lumenport running); " + temp +
                                    " can hold one"},
      {"a block left behind", true, false,
       "[ ok ] Shared block: a block exists now (" + block + "), but no game holds its writer lock: a game with "
           "lumenport left it behind; " + facility + " can hold one"},
      {"a game without its block", false, true,
       "[ ok ] Shared block: no block now, but a game holds the block's writer lock: a game with lumenport is "
       "running without its block (starting, or it could not make one); " + facility + " can hold one"},
      {"a game with its block", true, true,
       "[ ok ] Shared block: a block exists now (" + block + ") and a game holds its writer lock: a game with "
           "lumenport is running; " + facility + " can hold one"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Takes away the block, the lock file and the folder itself. The first row needs that last
    // part, as it expects the temporary folder to be named.
    std::filesystem::remove_all(facility);
    {
      // Declared outside the two conditions so that block and lock live until the end of the inner
      // scope, and so through the panel's run. Inside them they would be gone before the panel
      // looks.
      std::optional<shared_block::SharedInputHandle> held_block;
      std::optional<shared_block::WriterLock> held_lock;
      if (row.lock) {
        auto taken = shared_block::WriterLock::take(shared_block::SHARED_INPUT_ID);
        ASSERT_TRUE(taken) << taken.error().display();
        // Moves the lock out of the result, which ends with this condition. From here held_lock is
        // what keeps it.
        held_lock.emplace(std::move(taken).value());
      }
      if (row.block) {
        auto created = shared_block::SharedInputHandle::create(shared_block::SHARED_INPUT_ID,
                                                               shared_block::SHARED_INPUT_SIZE);
        ASSERT_TRUE(created) << created.error().display();
        held_block.emplace(std::move(created).value());
      }
      EXPECT_EQ(row_without_controller("Shared block").line, row.line);
    }
    // The check made nothing: no lock file where no game made one.
    if (!row.lock) {
      // Asked only where this test took no lock, as taking one makes the file. A check that
      // created it would leave its own traces in the folder it inspects.
      EXPECT_FALSE(testkit::file_exists(block + shared_block::WRITER_LOCK_SUFFIX));
    }
  }
  // A lock file that no game holds: free again after the check.
  { auto taken = shared_block::WriterLock::take(shared_block::SHARED_INPUT_ID); ASSERT_TRUE(taken); }
  // The lock file exists now but nobody holds it, and the line must be that of no game: the file
  // alone proves nothing. The folder named is the one that taking the lock has made.
  EXPECT_EQ(row_without_controller("Shared block").line,
            "[ ok ] Shared block: no block now (no game with lumenport running); " + facility + " can hold one");
  // Taking the lock succeeds only if the panel's test of it did not leave it held. A game started
  // after a check depends on that.
  EXPECT_TRUE(shared_block::WriterLock::take(shared_block::SHARED_INPUT_ID));
}

// Warnings leave the exit code and the verdict as they were, and are counted;
// a segatools.ini that names no I/O DLL fails, a missing one is a warning (the
// panel also checks a controller on its own, away from any game).
TEST_F(PanelCheck, WarningsPassAndAreCounted) {
  // One controller and three states of the ini, to see how they move the verdict: two warnings
  // pass, no file passes with one, and a file without a DLL fails.
  start();
  stream(paneltest::report_cases()[0].report);
  // Two warnings: the near miss of [io3], and path32 without path64.
  write_ini("[io_3]\ntest=65\n[chuniio]\npath32=lumenport.dll\n");
  write_dll("lumenport.dll");
  // The same state is run as text and as JSON below: both must give the exit code 0 and the same
  // count of warnings.
  paneltest::Finished run = paneltest::run_panel({"--check"});
  EXPECT_EQ(run.code, 0) << run.out;
  std::vector<std::string> lines = paneltest::split_lines(run.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "All checks passed (2 warnings).");
  EXPECT_TRUE(row_of(run.out, "Keyboard")->line.starts_with("[warn] Keyboard: "));
  EXPECT_TRUE(row_of(run.out, "Host setting")->line.starts_with("[warn] Host setting: "));

  paneltest::Finished json = paneltest::run_panel({"--check", "--json"});
  EXPECT_EQ(json.code, 0) << json.out;
  EXPECT_EQ(paneltest::json_error(json.out), std::nullopt) << json.out;
  EXPECT_TRUE(json.out.starts_with("{\"passed\":true,")) << json.out;
  EXPECT_NE(json.out.find("{\"name\":\"Keyboard\",\"result\":\"warning\","), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"near_miss\":\"io_3\"}"), std::string::npos) << json.out;
  // The count follows the list of checks and must agree with the "(2 warnings)" of the text form.
  EXPECT_NE(json.out.find("],\"warnings\":2,"), std::string::npos) << json.out;

  // No file at all: one warning, and the run passes.
  std::filesystem::remove(testkit::join_path(folder_.path(), "segatools.ini"));
  // Without the file the keyboard row passes with its defaults, so the one warning left is the
  // host setting's.
  paneltest::Finished elsewhere = paneltest::run_panel({"--check"});
  EXPECT_EQ(elsewhere.code, 0) << elsewhere.out;
  EXPECT_EQ(paneltest::split_lines(elsewhere.out).back(), "All checks passed (1 warning).") << elsewhere.out;
  EXPECT_TRUE(row_of(elsewhere.out, "Host setting")->line.starts_with("[warn] Host setting: no segatools.ini in "));

  // A file without the host setting: the game does not load lumenport.
  write_ini("[io_3]\ntest=65\n");
  paneltest::Finished unset = paneltest::run_panel({"--check"});
  EXPECT_EQ(unset.code, 1) << unset.out;
  // The near miss [io_3] is still a warning and the missing [chuniio] is now a failure. The two
  // are counted apart, and the single failure makes the exit code 1.
  EXPECT_EQ(paneltest::split_lines(unset.out).back(), "1 check failed, 1 warning.") << unset.out;
  EXPECT_TRUE(row_of(unset.out, "Host setting")->line.starts_with("[FAIL] Host setting: ")) << unset.out;
  paneltest::Finished unset_json = paneltest::run_panel({"--check", "--json"});
  EXPECT_EQ(unset_json.code, 1);
  EXPECT_TRUE(unset_json.out.starts_with("{\"passed\":false,")) << unset_json.out;
}

// Names that are not UTF-8 (a byte 0xFF) in the current folder and the
// temporary folder: what the panel writes as JSON stays valid UTF-8, each such
// byte written as U+FFFD.
TEST_F(PanelCheck, JsonIsUtf8WhateverTheFolderNames) {
  start({.controller_plugged = false});
  // The byte 0xFF appears in no valid UTF-8, yet Linux allows it in a file name. The hex escape
  // ends at the dash, which is no hexadecimal digit.
  const std::string odd = "odd-\xFF-name";
  const std::string folder = testkit::join_path(folder_.path(), odd);
  const std::string temp = testkit::join_path(temp_.path(), odd);
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  ASSERT_TRUE(std::filesystem::create_directory(temp));
  // Both have to be set before the panel starts, since it takes them over from this process. They
  // replace the folders set by the fixture, of which these are subfolders.
  std::filesystem::current_path(folder);
  testkit::set_temporary_directory(temp);

  paneltest::Finished check = paneltest::run_panel({"--check", "--json"}, 20s);
  EXPECT_EQ(check.code, 1) << check.err;  // no controller
  ASSERT_EQ(paneltest::split_lines(check.out).size(), 1u) << check.out;
  EXPECT_EQ(paneltest::json_error(check.out), std::nullopt) << check.out;
  // EF BF BD is U+FFFD in UTF-8. The one bad byte gives one such character, and the rest of the
  // name stays readable.
  const std::string shown = "odd-\xEF\xBF\xBD-name";
  EXPECT_NE(check.out.find("\"detail\":\"test 49 (1), service 50 (2), coin 51 (3); " +
                           testkit::join_path(folder_.path(), shown) + "/segatools.ini not found"),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find(testkit::join_path(temp_.path(), shown) + " can hold one\""), std::string::npos) << check.out;

  // The block's own JSON, from a block in that temporary folder.
  auto block = shared_block::obtain_shared_input(shared_block::Ownership::Owned);
  // The block must live on while the two runs below read it: both forms of the plain panel show a
  // block and need one to be there.
  ASSERT_TRUE(block) << block.error();
  paneltest::Finished once = paneltest::run_panel({"--once", "--json"}, 20s);
  EXPECT_EQ(once.code, 0) << once.err;
  EXPECT_EQ(paneltest::json_error(once.out), std::nullopt) << once.out;
  // Without --once the panel goes on writing, so one line is read and checked and then the process
  // is interrupted. Ending that way is no error and gives 0.
  paneltest::RunningPanel panel({"--json"});
  std::string line = panel.next_line();
  EXPECT_EQ(paneltest::json_error(line), std::nullopt) << line;
  EXPECT_EQ(panel.interrupt_and_wait(), 0);
}

TEST_F(PanelCheck, JsonHoldsEveryCheckInOneObject) {
  start();
  stream(paneltest::report_cases()[3].report);  // report sensor 0: host bit 1
  // Both keys are set, so no note about a missing partner is added. The warning in this run is to
  // come from the DLL that path64 names.
  write_ini("[chuniio]\npath32=lumenport.dll\npath64=x64\\lumenport_x64.dll\n");
  write_dll("lumenport.dll");
  std::filesystem::create_directory(testkit::join_path(folder_.path(), "x64"));
  // A sound 64-bit DLL of another product, without a product version. In the JSON its key must
  // then have no product_version field at all, rather than an empty one.
  write_dll("x64/lumenport_x64.dll", {.machine = 0x8664, .pe32_plus = true, .product_name = "other",
                                      .product_version = std::nullopt});
  paneltest::Finished run = paneltest::run_panel({"--check", "--json"});
  EXPECT_EQ(run.code, 0) << run.out;
  std::vector<std::string> lines = paneltest::split_lines(run.out);
  ASSERT_EQ(lines.size(), 1u) << run.out;
  const std::string& json = lines[0];
  EXPECT_TRUE(json.starts_with("{\"passed\":true,\"checks\":[{\"name\":\"USB\",\"result\":\"passed\",\"detail\":"
                               "\"controller 1CCF:2333 found (bus 1, address "))
      << json;
  // Which panel wrote it: natively no Windows version.
  EXPECT_TRUE(json.ends_with(std::string("}],\"warnings\":1,\"panel\":{\"version\":\"") + LUMENPORT_VERSION_AND_COMMIT +
                             "\",\"bits\":" + std::to_string(sizeof(void*) * 8) + "}}"))
      << json;
  // The value keeps its backslash, written doubled as JSON requires, while `file` holds the
  // resolved path with slashes. The quotes around the other product's name are escaped as well.
  EXPECT_NE(json.find("{\"name\":\"Host setting\",\"result\":\"warning\",\"detail\":\"path32=lumenport.dll: lumenport " +
                      std::string(LUMENPORT_VERSION_AND_COMMIT) + ", 32-bit; path64=x64\\\\lumenport_x64.dll: a 64-bit "
                      "DLL, not lumenport: its product name is \\\"other\\\"\",\"advice\":\"Set path64=lumenport_x64.dll in "
                      "the [chuniio] section of segatools.ini for lumenport to be the game's I/O.\",\"file_found\":true,\"keys\":[{\"key\":"
                      "\"path32\",\"value\":\"lumenport.dll\",\"file\":\"" + folder_.path() + "/lumenport.dll\",\"result\":"
                      "\"passed\",\"bits\":32,\"product_name\":\"lumenport\",\"product_version\":\"" +
                      LUMENPORT_VERSION_AND_COMMIT + "\"},{\"key\":\"path64\",\"value\":\"x64\\\\lumenport_x64.dll\","
                      "\"file\":\"" + folder_.path() + "/x64/lumenport_x64.dll\",\"result\":\"warning\",\"bits\":64,"
                      "\"product_name\":\"other\"}],\"sections\":[1]}"),
            std::string::npos)
      << json;
  std::size_t at = 0;
  // Host setting is not in this list because its result is a warning; it has been compared in full
  // above. The other seven must pass.
  for (const char* name : {"USB", "Open", "Configuration", "Reports", "LEDs", "Keyboard", "Shared block"}) {
    std::size_t found = json.find(std::string("{\"name\":\"") + name + "\",\"result\":\"passed\",\"detail\":\"", at);
    EXPECT_NE(found, std::string::npos) << name;
    // The next search starts where this name was found, so the checks must also appear in this
    // order. After a miss the position stays, and the remaining names are still looked for.
    if (found != std::string::npos) at = found;
  }
  // A stream of 11-byte reports makes the shortest and the longest length equal. substr(1) drops
  // the first character of the expected tail, because the text here opens the object itself.
  EXPECT_NE(json.find(",\"shortest\":11,\"longest\":11,\"last\":{" +
                      paneltest::expected_json_tail(paneltest::report_cases()[3]).substr(1) + "}"),
            std::string::npos)
      << json;
  EXPECT_EQ(paneltest::json_error(json), std::nullopt) << json;
  EXPECT_NE(json.find("\"detail\":\"test 49 (1), service 50 (2), coin 51 (3); " + folder_.path() + "/segatools.ini "),
            std::string::npos);
  // The ini has no [io3], so the file is found and the section is not. The keys are given all the
  // same, with the defaults in force.
  EXPECT_NE(json.find("\"file_found\":true,\"section_found\":false,\"keys\":{\"test\":49,\"service\":50,\"coin\":51}"),
            std::string::npos);

  // A failure: the same object, with the advice.
  controller_->silence();
  // The ini and the DLLs are the same as in the first run, whose warning did not keep it from
  // passing. The silenced controller alone turns the result to failed and the code to 1.
  paneltest::Finished silent = paneltest::run_panel({"--check", "--json"});
  EXPECT_EQ(silent.code, 1);
  EXPECT_TRUE(silent.out.starts_with("{\"passed\":false,")) << silent.out;
  EXPECT_NE(silent.out.find("{\"name\":\"Reports\",\"result\":\"failed\",\"detail\":\"no report in 1 s: the "
                            "controller is connected but silent\",\"advice\":\"Replug the controller; use another "
                            "port or cable; avoid unpowered hubs.\"}"),
            std::string::npos)
      << silent.out;
}

}  // namespace

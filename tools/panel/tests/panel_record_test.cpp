// lumenport-panel --record as a child process: its command line, a file that
// exists, no controller (natively an emulated bus without one, under Wine no
// USB device at all), and natively, against the emulated controller, the
// reports as it sent them and a game that holds the controller.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "panel_process.hpp"
#include "recording.hpp"
#include "test_support.hpp"

#if !defined(_WIN32)
#include <cstdlib>
#include <thread>

#include "exports.hpp"
#include "virtual_controller.hpp"
#endif

namespace {

using namespace lumenport;
using namespace std::chrono_literals;

constexpr char USAGE_LINE[] = "usage: lumenport-panel --record FILE [--seconds N]";

class PanelRecord : public ::testing::Test {
 protected:
  PanelRecord() { testkit::set_temporary_directory(temp_.path()); }

  std::string file(const std::string& name) const { return testkit::join_path(folder_.path(), name); }

  testkit::TempDirectory temp_;
  testkit::TempDirectory folder_;
};

// Each bad command line: exit code 2, one line naming the fault, the usage, and
// no file made.
TEST_F(PanelRecord, ABadCommandLineIsNamedAndMakesNoFile) {
  const std::string target = file("new.rec");
  struct Case {
    std::vector<std::string> arguments;
    std::string says;
  };
  const std::string no_file =
      "lumenport-panel: bad --record arguments: --record needs the FILE to write first (a name starting with - as "
      "./-name)";
  const std::string seconds = "lumenport-panel: bad --record arguments: --seconds takes a number of seconds above 0, "
                              "at most 600, not ";
  const std::vector<Case> cases = {
      {{"--record"}, no_file},
      {{"--record", "--seconds", "3"}, no_file},
      {{"--record", target, "--seconds"}, "lumenport-panel: bad --record arguments: --seconds needs a number of seconds"},
      {{"--record", target, "--seconds", "0"}, seconds + "'0'"},
      {{"--record", target, "--seconds", "-1"}, seconds + "'-1'"},
      {{"--record", target, "--seconds", "601"}, seconds + "'601'"},
      {{"--record", target, "--seconds", "5s"}, seconds + "'5s'"},
      {{"--record", target, "--seconds", "nan"}, seconds + "'nan'"},
      {{"--record", target, "--loud"},
       "lumenport-panel: bad --record arguments: unknown option '--loud' after --record FILE"},
  };
  for (const Case& c : cases) {
    const paneltest::Finished run = paneltest::run_panel(c.arguments);
    std::string shown;
    for (const std::string& argument : c.arguments) shown += " " + argument;
    EXPECT_EQ(run.code, 2) << shown;
    const std::vector<std::string> lines = paneltest::split_lines(run.err);
    ASSERT_GE(lines.size(), 2u) << shown << ": " << run.err;
    EXPECT_EQ(lines[0], c.says) << shown;
    EXPECT_EQ(lines[1], USAGE_LINE) << shown;
    EXPECT_FALSE(std::filesystem::exists(target)) << shown;
  }
}

// A file that is there is never written over, whatever else is wrong.
TEST_F(PanelRecord, AFileThatExistsIsLeftAsItWas) {
  const std::string existing = file("kept.rec");
  testkit::write_file(existing, std::string("kept"));
  const paneltest::Finished run = paneltest::run_panel({"--record", existing, "--seconds", "1"});
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.err, "lumenport-panel: " + existing +
                         " exists already: --record writes a new file only, never over another one; give another "
                         "name, or delete that file first\n");
  EXPECT_EQ(paneltest::as_text(testkit::read_file(existing)), "kept");
}

#if defined(_WIN32)
// Wine shows a program no USB device: the USB row's words, exit code 1, no file.
TEST_F(PanelRecord, WithoutAnyUsbDeviceItSaysSoAndMakesNoFile) {
  const std::string target = file("new.rec");
  const paneltest::Finished run = paneltest::run_panel({"--record", target, "--seconds", "1"});
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_TRUE(run.err.starts_with("lumenport-panel: cannot record: USB: no USB device is visible at all (0 devices "
                                  "listed)"))
      << run.err;
  EXPECT_NE(run.err.find("\nwhat to do: Run the check on the Windows the controller is plugged into"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(std::filesystem::exists(target));
}
#else
using virtual_controller::VirtualController;

recording::Report report_of(std::vector<std::uint8_t> bytes) {
  recording::Report r;
  r.length = static_cast<std::uint8_t>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), r.bytes.begin());
  return r;
}

std::vector<recording::Report> read_back(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  auto recording = recording::read_recording(in);
  EXPECT_TRUE(recording) << recording.error().text();
  return recording ? recording.value() : std::vector<recording::Report>{};
}

TEST_F(PanelRecord, AnEmptyBusSaysThereIsNoControllerAndMakesNoFile) {
  VirtualController controller(VirtualController::Options{.controller_plugged = false});
  const std::string target = file("new.rec");
  const paneltest::Finished run = paneltest::run_panel({"--record", target, "--seconds", "1"});
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_TRUE(run.err.starts_with("lumenport-panel: cannot record: USB: no USB device is visible at all")) << run.err;
  EXPECT_FALSE(std::filesystem::exists(target));
}

// Every report in the order the controller sent it, with its own length (a
// short one, one of no bytes), times that never go back, the end line last,
// and the controller let go.
TEST_F(PanelRecord, RecordsEachReportAsItCameAndLetsTheControllerGo) {
  VirtualController controller;
  const std::vector<std::vector<std::uint8_t>> sent = {
      {0x00, 0x00, 0x00, 0x1c, 0x04, 0x00, 0x00, 0x00, 0x02, 0x5a, 0xa5},
      {0x00, 0x00, 0x00, 0x04},
      {},
      {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b},
  };
  for (const auto& report : sent) controller.queue_report(report);
  const std::vector<std::uint8_t> held = {0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0};
  controller.stream_reports(held, 1ms);
  const std::string target = file("sweep.rec");
  const paneltest::Finished run = paneltest::run_panel({"--record", target, "--seconds", "0.5"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("recording the controller at bus 1, port 1 into " + target + " for 0.50 s"))
      << run.out;

  const std::vector<recording::Report> recorded = read_back(target);
  ASSERT_GT(recorded.size(), sent.size() + 1);
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    recording::Report expected = report_of(i < sent.size() ? sent[i] : held);
    expected.at_us = recorded[i].at_us;
    EXPECT_EQ(recorded[i], expected) << "report " << i;
    if (i > 0) {
      EXPECT_GE(recorded[i].at_us, recorded[i - 1].at_us);
    }
  }
  EXPECT_NE(run.out.find("recorded " + std::to_string(recorded.size()) + " reports in "), std::string::npos)
      << run.out;
  const std::string text = paneltest::as_text(testkit::read_file(target));
  EXPECT_NE(text.find("\n# recorded by lumenport-panel "), std::string::npos) << text.substr(0, 400);
  EXPECT_NE(text.find(" from the controller 1CCF:2333 at bus 1, port 1 (address "), std::string::npos);
  EXPECT_NE(text.find("\n" + std::to_string(recorded[0].at_us) + " 0000001c04000000025aa5\n"), std::string::npos)
      << text.substr(0, 400);

  // Its one handle is closed, its claim released before that.
  bool claimed = false, released_then_closed = false;
  for (const VirtualController::Event& event : controller.events()) {
    if (event.error != 0) continue;
    if (event.op == VirtualController::Op::Claim) claimed = true;
    if (event.op == VirtualController::Op::Release) claimed = false;
    if (event.op == VirtualController::Op::Close) released_then_closed = !claimed;
  }
  EXPECT_TRUE(released_then_closed);
}

// A controller unplugged while it is recorded: the file is whole up to there,
// a comment says why it ends, the end line follows, and the exit code is 1.
TEST_F(PanelRecord, AnUnpluggedControllerEndsTheRecordingWithItsReason) {
  VirtualController controller;
  const std::vector<std::uint8_t> held = {0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0};
  controller.stream_reports(held, 1ms);
  std::thread unplug([&] {
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         controller.reports_delivered() < 20 && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(1ms);
    }
    controller.unplug();
  });
  const std::string target = file("cut.rec");
  const paneltest::Finished run = paneltest::run_panel({"--record", target, "--seconds", "30"});
  unplug.join();
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_NE(run.err.find("lumenport-panel: reading the controller failed (NoDevice): the recording ends there"),
            std::string::npos)
      << run.err;
  const std::vector<recording::Report> recorded = read_back(target);
  EXPECT_GE(recorded.size(), 20u);
  const std::string text = paneltest::as_text(testkit::read_file(target));
  EXPECT_NE(text.find(" us: it failed (NoDevice)\nend " + std::to_string(recorded.size()) + " reports\n"),
            std::string::npos)
      << text.substr(text.size() > 200 ? text.size() - 200 : 0);
}

// A game with lumenport holds the controller (this process plays it): the
// panel says who has it, as --check does, makes no file, and takes nothing.
TEST_F(PanelRecord, AGameHoldingTheControllerIsNamed) {
  VirtualController controller;
  controller.stream_reports(std::vector<std::uint8_t>(11, 0), 1ms);
  unsetenv("LUMENPORT_LOG");
  on_process_attach();
  ASSERT_EQ(chuni_io_jvs_init(), S_OK_RESULT);
  const std::string target = file("new.rec");
  const paneltest::Finished run = paneltest::run_panel({"--record", target, "--seconds", "1"});
  EXPECT_EQ(run.code, 1) << run.err;
  const std::vector<std::string> lines = paneltest::split_lines(run.err);
  ASSERT_EQ(lines.size(), 3u) << run.err;
  EXPECT_TRUE(lines[0].starts_with("lumenport-panel: cannot record: Configuration: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("(Busy); a shared input block exists: a game seems to be running, or one left its "
                                 "block behind"))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with("Shared block: a block exists now (")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(") and a game holds its writer lock: a game with lumenport is running")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("what to do: Another program holds the controller. Is the game running?"))
      << lines[2];
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_TRUE(controller.out_transfers().empty());
}
#endif

}  // namespace

// lumenport-panel --test against the built liblumenport.so, unattended: the
// emulated controller lives in this process and plays the sweep (each button,
// sensor and cell pressed and released in turn, over and over) with the faults
// a test lays over it, the panel runs as a child and takes its LED answers
// from --answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "panel_process.hpp"
#include "record_texts.hpp"
#include "test_support.hpp"
#include "virtual_controller.hpp"

namespace {

using namespace lumenport;
using namespace std::chrono_literals;
using virtual_controller::Faults;
using virtual_controller::VirtualController;
using Frame = std::vector<std::uint8_t>;

const std::string LIBRARY = LUMENPORT_LIBRARY_PATH;

// The sweep, played from a thread of its own for as long as the object lives:
// each step held STEP, the noisy cells' own steps longer, so that a loaded
// machine's slider callback still sees far more than 20 of its changes in a
// second.
class Sweep {
 public:
  static constexpr auto STEP = 30ms;
  static constexpr auto NOISY_STEP = 400ms;

  Sweep(VirtualController& controller, std::uint32_t noisy_cells)
      : thread_([this, &controller, noisy_cells] {
          const std::vector<virtual_controller::Report> reports = virtual_controller::sweep_reports();
          for (std::size_t step = 0; !stop_.load(); step = (step + 1) % reports.size()) {
            controller.stream_reports(reports[step], 1ms);
            const bool noisy = step < virtual_controller::CELLS && ((noisy_cells >> step) & 1u) != 0;
            std::this_thread::sleep_for(noisy ? NOISY_STEP : STEP);
          }
        }) {}
  ~Sweep() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ControllerTestOverUsb : public ::testing::Test {
 protected:
  explicit ControllerTestOverUsb(VirtualController::Options options = {}) : controller_(options) {
    testkit::set_temporary_directory(temp_.path());
    unsetenv("LUMENPORT_LOG");
  }

  // Frames on the wire with every slider LED and both boards in the host's
  // colour `rgb`: a slider LED's three bytes go out in reverse, a board's with
  // the first two swapped.
  bool sent_all_in(std::uint8_t r, std::uint8_t g, std::uint8_t b) const {
    for (const auto& transfer : controller_.out_transfers()) {
      const Frame& frame = transfer.data;
      if (frame.size() != 240) continue;
      bool all = true;
      for (std::size_t led = 0; led < 31 && all; ++led) {
        all = frame[3 + 3 * led] == b && frame[4 + 3 * led] == g && frame[5 + 3 * led] == r;
      }
      for (std::size_t at = 96; at < 240 && all; at += 3) all = frame[at] == g && frame[at + 1] == r && frame[at + 2] == b;
      if (all) return true;
    }
    return false;
  }

  testkit::TempDirectory temp_;
  VirtualController controller_;
};

// The summary's JSON up to its frame count and library, which vary.
std::string json_findings(const std::string& out) {
  const std::size_t end = out.find(",\"led_frames_sent\":");
  return end == std::string::npos ? out : out.substr(0, end);
}

// A dead cell, a stuck cell, a noisy cell and a dead sensor, and LED answers
// of shown, skipped and not shown: the summary names exactly those.
TEST_F(ControllerTestOverUsb, NamesExactlyTheFaultsOfTheController) {
  Faults faults;
  faults.dead_cells = 1u << 5;
  faults.stuck_cells = 1u << 12;
  faults.noisy_cells = 1u << 20;
  faults.dead_sensors = 1u << 3;
  controller_.set_faults(faults);
  Sweep sweep(controller_, faults.noisy_cells);
  const paneltest::Finished run = paneltest::run_panel(
      {"--test", "--json", "--step-seconds", "8", "--answers", "ysn", LIBRARY}, std::chrono::seconds(120));
  EXPECT_EQ(run.code, 1) << run.out << run.err;
  EXPECT_EQ(json_findings(run.out),
            "{\"result\":\"failed\","
            "\"not_seen\":[{\"name\":\"sensor 3\",\"missing\":[\"blocked\",\"clear\"]},"
            "{\"name\":\"cell 5\",\"missing\":[\"touched\",\"released\"]}],"
            "\"stuck\":[\"cell 12\"],\"noisy\":[\"cell 20\"],\"failed\":[\"leds blue\"],\"skipped\":[\"leds green\"],"
            "\"steps\":{\"buttons\":\"passed\",\"sensors\":\"failed\",\"cells\":\"failed\",\"leds\":\"failed\"}")
      << run.err;
  EXPECT_NE(run.out.find(",\"library\":\"" + LIBRARY + "\"}\n"), std::string::npos) << run.out;
  // The colours the player was asked about reached the controller.
  EXPECT_TRUE(sent_all_in(0xFF, 0, 0));
  EXPECT_TRUE(sent_all_in(0, 0xFF, 0));
  EXPECT_TRUE(sent_all_in(0, 0, 0xFF));
}

// A healthy controller: every step passes, the plain form shows each finding
// as it comes and ends with "passed"; the last frame turns every LED off.
TEST_F(ControllerTestOverUsb, AHealthyControllerPasses) {
  Sweep sweep(controller_, 0);
  const paneltest::Finished run =
      paneltest::run_panel({"--test", "--plain", "--step-seconds", "30", "--answers", "yyy", LIBRARY},
                           std::chrono::seconds(120));
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  const std::vector<std::string> lines = paneltest::split_lines(run.out);
  for (const char* finding : {"seen test button pressed", "seen service button released", "seen sensor 5 clear",
                              "seen cell 0 touched", "seen cell 31 released"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), finding), lines.end()) << finding << "\n" << run.out;
  }
  ASSERT_GE(lines.size(), 7u) << run.out;
  const std::vector<std::string> summary(lines.end() - 6, lines.end());
  ASSERT_EQ(summary[4].rfind("frames   ", 0), 0u) << run.out;
  EXPECT_EQ(summary, (std::vector<std::string>{"buttons  passed", "sensors  passed", "cells    passed",
                                               "leds     passed", summary[4], "passed"}))
      << run.out;
  const auto transfers = controller_.out_transfers();
  ASSERT_FALSE(transfers.empty());
  const Frame& last = transfers.back().data;
  ASSERT_EQ(last.size(), 240u);
  EXPECT_EQ(Frame(last.begin() + 3, last.end()), Frame(237, 0));
}

class ControllerTestWithoutController : public ControllerTestOverUsb {
 protected:
  ControllerTestWithoutController() : ControllerTestOverUsb(VirtualController::Options{false}) {}
};

// No controller: the test ends at once with exit code 1 and names what the
// library said, in both forms.
TEST_F(ControllerTestWithoutController, EndsAtOnceNamingTheLibrarysLine) {
  const std::string record = std::string("ERROR lumenport -> ") + records::CONTROLLER_NOT_INITIALIZED +
                             "\"Device not found.\"";
  const paneltest::Finished plain = paneltest::run_panel({"--test", "--plain", LIBRARY});
  EXPECT_EQ(plain.code, 1);
  EXPECT_NE(plain.out.find(record + "\n"), std::string::npos) << plain.out;
  EXPECT_NE(plain.err.find("lumenport-panel: chuni_io_jvs_init failed (0x80004005): the library's line above says why"),
            std::string::npos)
      << plain.err;
  const paneltest::Finished json = paneltest::run_panel({"--test", "--json", LIBRARY});
  EXPECT_EQ(json.code, 1);
  EXPECT_EQ(json.out.rfind("{\"result\":\"failed\",\"error\":\"chuni_io_jvs_init failed (0x80004005)", 0), 0u)
      << json.out;
  std::string quoted;  // the record as a JSON string holds it
  for (char c : record) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
  EXPECT_NE(json.out.find(",\"library_lines\":\"loaded " + LIBRARY + ", API version 0x0102\\u000a" + quoted), std::string::npos)
      << json.out;
  EXPECT_TRUE(controller_.out_transfers().empty());
}

TEST(ControllerTestArguments, BadArgumentsAreNamed) {
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--test", "--step-seconds", "0"}, "bad --test arguments: --step-seconds takes a number from 1 to 3600, not '0'"},
      {{"--test", "--answers", "yes"}, "bad --test arguments: --answers takes the letters y, n and s, not 'yes'"},
      {{"--test", "--fast"}, "bad --test arguments: unknown option '--fast'"},
      {{"--test", "--plain", "a.so", "b.so"}, "bad --test arguments: one library only, not also 'b.so'"},
  };
  for (const Case& c : cases) {
    const paneltest::Finished run = paneltest::run_panel(c.arguments);
    EXPECT_EQ(run.code, 2) << c.arguments.back();
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
}

}  // namespace

// The whole chain: the emulated controller streams reports, the library's input
// thread stores them in the shared block, and lumenport-panel, another process,
// shows them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "exports.hpp"
#include "panel.hpp"
#include "panel_process.hpp"
#include "report_cases.hpp"
#include "shared_input.hpp"
#include "test_support.hpp"
#include "virtual_controller.hpp"

namespace {

using namespace lumenport;
using namespace std::chrono_literals;
using paneltest::Report;

class PanelOverUsb : public ::testing::Test {
 protected:
  PanelOverUsb() {
    testkit::set_temporary_directory(temp_.path());
    unsetenv("LUMENPORT_LOG");
    on_process_attach();
    stream(Report{});
    EXPECT_EQ(chuni_io_jvs_init(), S_OK_RESULT);
  }

  void stream(const Report& report) {
    controller_.stream_reports(std::vector<std::uint8_t>(report.begin(), report.end()), 1ms);
  }

  // Waits until the input thread has stored `report` in the block.
  bool block_holds(const Report& report) {
    auto block = shared_block::SharedInputHandle::open(shared_block::SHARED_INPUT_ID, shared_block::SHARED_INPUT_SIZE);
    if (!block) return false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      bool same = true;
      for (std::size_t i = 0; i < report.size(); ++i) {
        same = same && shared_block::load_byte(block.value().base() + i) == report[i];
      }
      if (same) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  testkit::TempDirectory temp_;
  virtual_controller::VirtualController controller_;
};

TEST_F(PanelOverUsb, OnceShowsWhatTheControllerSends) {
  for (const paneltest::ReportCase& c : paneltest::report_cases()) {
    SCOPED_TRACE(c.name);
    stream(c.report);
    ASSERT_TRUE(block_holds(c.report));
    paneltest::Finished run = paneltest::run_panel({"--once"});
    EXPECT_EQ(run.code, 0) << run.err;
    std::vector<std::string> lines = paneltest::split_lines(run.out);
    ASSERT_EQ(lines.size(), 5u) << run.out;
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), paneltest::expected_rows(c));
  }
}

TEST_F(PanelOverUsb, JsonHasOneLinePerChange) {
  ASSERT_TRUE(block_holds(Report{}));
  paneltest::RunningPanel panel({"--json"});
  // Log lines go to standard error, the JSON lines alone to standard output.
  EXPECT_EQ(panel.next_error_line().rfind(std::string("INFO lumenport-panel -> ") + panel::BLOCK_FOUND, 0), 0u);
  const auto& cases = paneltest::report_cases();
  auto json_tail = [&] {
    std::string line = panel.next_line();
    std::size_t tail = line.find(",\"buttons\"");
    return tail == std::string::npos ? line : line.substr(tail);
  };
  EXPECT_EQ(json_tail(), paneltest::expected_json_tail(cases[0]));
  // The controller repeats each report every millisecond; only a new one is a line.
  for (std::size_t i = 1; i < cases.size(); ++i) {
    stream(cases[i].report);
    EXPECT_EQ(json_tail(), paneltest::expected_json_tail(cases[i])) << cases[i].name;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(panel.next_line(200ms), "<timeout>");
  EXPECT_EQ(panel.interrupt_and_wait(), 0);
}

}  // namespace

// lumenport-panel --report FOLDER as a child process against the emulated
// controller: the check, the host run and the recording each get the
// controller in turn, and every file holds what it says.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json_check.hpp"
#include "panel_process.hpp"
#include "report_cases.hpp"
#include "test_support.hpp"
#include "virtual_controller.hpp"

namespace {

using namespace lumenport;
using namespace std::chrono_literals;
using paneltest::Report;
using virtual_controller::VirtualController;
namespace fs = std::filesystem;

std::string text_of(const fs::path& path) { return paneltest::as_text(testkit::read_file(path.string())); }

TEST(PanelReportOverUsb, EveryFileHoldsWhatItSaysWithTheControllerThere) {
  testkit::TempDirectory temp;
  testkit::TempDirectory game;
  testkit::set_temporary_directory(temp.path());
  fs::current_path(game.path());
  unsetenv("LUMENPORT_LOG");
  VirtualController controller;
  // The panel runs itself three times in a row, each run opening the controller
  // afresh. A run that ends with a read in flight is seen to close its handle
  // only now and then by this emulation (the system drops a process's claims as
  // it ends), so the next run's claim would be refused as busy: the claims of
  // one run are not held against the next.
  controller.set_kernel_like_ownership(false);
  // The test button held and cell 30 touched, the whole run long.
  const Report report{0, 0, 0, 0x08, 0x04};
  controller.stream_reports(std::vector<std::uint8_t>(report.begin(), report.end()), 1ms);
  std::ofstream(fs::path(game.path()) / "segatools.ini") << "[chuniio]\npath=lumenport.dll\n";

  const paneltest::Finished run = paneltest::run_panel({"--report", "report", "--seconds", "1"}, 120s);
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  const fs::path folder = fs::path(game.path()) / "report";
  for (const char* name :
       {"README.txt", "check.json", "segatools-ini.txt", "versions.txt", "host.txt", "recording.txt"}) {
    EXPECT_TRUE(fs::is_regular_file(folder / name)) << name << "\n" << text_of(folder / "README.txt");
  }

  const std::string check = text_of(folder / "check.json");
  EXPECT_EQ(paneltest::json_error(check), std::nullopt) << check;
  EXPECT_NE(check.find(R"({"name":"Reports","result":"passed")"), std::string::npos) << check;

  // The library at info: its start line is in, and the held report shows.
  const std::string host = text_of(folder / "host.txt");
  EXPECT_NE(host.find("  INFO lumenport -> Input thread started"), std::string::npos) << host;
  EXPECT_NE(host.find("buttons test [x]"), std::string::npos) << host;
  EXPECT_NE(host.find("cells " + paneltest::cells_row({30})), std::string::npos) << host;

  const std::vector<std::string> recording = paneltest::split_lines(text_of(folder / "recording.txt"));
  ASSERT_GE(recording.size(), 3u);
  EXPECT_EQ(recording.front(), "lumenport-recording 1");
  EXPECT_TRUE(recording.back().starts_with("end ")) << recording.back();

  // Nothing in README.txt says something is missing.
  const std::string readme = text_of(folder / "README.txt");
  EXPECT_EQ(readme.find("No recording"), std::string::npos) << readme;
  EXPECT_EQ(readme.find("exit code"), std::string::npos) << readme;
}

}  // namespace

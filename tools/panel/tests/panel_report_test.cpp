// lumenport-panel --report FOLDER as a child process, on a machine without the
// controller (and under Wine, which shows no USB device): every file made and
// each saying what was missing, an old folder never written into, and the
// command lines it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json_check.hpp"
#include "lumenport_version.hpp"
#include "panel_process.hpp"
#include "test_support.hpp"

namespace {

using namespace lumenport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// "HH:MM:SS.mmm  " before the line's own text.
bool stamped(const std::string& line) {
  // A 'd' stands for one digit and every other character must match itself, so the shape is 14
  // characters long with its two closing spaces. Only the form is tested: "99:99:99.999  x" passes
  // too.
  const std::string shape = "dd:dd:dd.ddd  ";
  // Equal length is refused as well, since a stamp with no text after it is no log line. This also
  // keeps line[i] within the line in the loop below.
  if (line.size() <= shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

std::string text_of(const fs::path& path) { return paneltest::as_text(testkit::read_file(path.string())); }

// Lists the folder's direct entries, subfolders included, by bare name. A folder that does not
// exist makes directory_iterator throw.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // The order of directory_iterator is unspecified, so the sort is what lets callers compare
  // against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Both folders are members, so they exist before the constructor body points the process at them.
// The panel is started from the game folder, which is why the tests can pass the relative name
// "report" and look for it under game().
class PanelReport : public ::testing::Test {
 protected:
  PanelReport() {
    testkit::set_temporary_directory(temp_.path());
    // --report reads segatools.ini from the current folder, as the host does;
    // each test runs in a process of its own.
    fs::current_path(game_.path());
  }

  fs::path game() const { return fs::path(game_.path()); }

  // Kept apart from game_, so that temporary files do not show up in the folder whose contents the
  // tests list.
  testkit::TempDirectory temp_;
  testkit::TempDirectory game_;
};

TEST_F(PanelReport, WithoutControllerOrIniEveryFileSaysWhatWasMissing) {
  const paneltest::Finished run = paneltest::run_panel({"--report", "report", "--seconds", "1"}, 120s);
  // Code 0 is expected even though check.json below says the check did not pass: a missing
  // controller is something to report, not a failure of the report.
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  const fs::path folder = game() / "report";
  // The whole list is compared, so this also proves that no recording.txt was made. README.txt
  // comes first because capitals sort before small letters.
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"README.txt", "check.json", "host.txt", "segatools-ini.txt",
                                                          "versions.txt"}));
  EXPECT_NE(run.out.find("The report is in "), std::string::npos) << run.out;

  const std::string check = text_of(folder / "check.json");
  EXPECT_EQ(paneltest::json_error(check), std::nullopt) << check;
  EXPECT_NE(check.find("\"passed\":false"), std::string::npos) << check;

  EXPECT_NE(text_of(folder / "segatools-ini.txt").find("No segatools.ini could be read"), std::string::npos);
  EXPECT_NE(text_of(folder / "versions.txt").find(LUMENPORT_VERSION_AND_COMMIT), std::string::npos);

  // The library's own line, at the info level it was given, and the time of
  // day before every line.
  const std::string host = text_of(folder / "host.txt");
  EXPECT_NE(host.find("ERROR lumenport -> Could not initialize controller"), std::string::npos) << host;
  for (const std::string& line : paneltest::split_lines(host)) {
    // stamped() refuses an empty line, so blank ones are left out here.
    if (!line.empty()) {
      EXPECT_TRUE(stamped(line)) << line;
    }
  }

  const std::string readme = text_of(folder / "README.txt");
  // recording.txt must be named here although the file is absent; the newline after each name
  // means the name ends its line.
  for (const char* name : {"check.json", "segatools-ini.txt", "versions.txt", "host.txt", "recording.txt"}) {
    EXPECT_NE(readme.find(std::string(name) + "\n"), std::string::npos) << name << " missing from\n" << readme;
  }
  EXPECT_NE(readme.find("No recording: "), std::string::npos) << readme;
  EXPECT_NE(readme.find("Could not initialize controller"), std::string::npos) << readme;
}

TEST_F(PanelReport, ShowsEverySectionOfTheHostsNamesAndTheOneTheHostReads) {
  // The temporary stream closes at the end of this statement, before the panel starts. Binary mode
  // keeps each \r\n as written; the line numbers expected below count from this text, blank lines
  // included.
  std::ofstream(game() / "segatools.ini", std::ios::binary)
      << "[chuniio]\r\npath=lumenport.dll\r\n\r\n[io3]\r\ntest=0x70\r\n;coin=0x33\r\n\r\n[chuniio]\r\npath=old.dll\r\n";
  const paneltest::Finished run = paneltest::run_panel({"--report", "report", "--seconds", "1"}, 120s);
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  const std::string sections = text_of(game() / "report" / "segatools-ini.txt");
  // The values in force are shown in decimal: 0x70 is 7 * 16 = 112. The coin line is commented
  // out, so its 51 is the default key, the same number as 0x33.
  for (const char* expected : {"[chuniio] at line 1: the one the host reads\n  line 2: path=lumenport.dll\n",
                               "[chuniio] at line 8: another one of that name, which the host does not read\n"
                               "  line 9: path=old.dll\n",
                               "[io3] at line 4: the one the host reads\n  line 5: test=0x70\n",
                               "commented out, line 6: ;coin=0x33\n", "  [chuniio] path = lumenport.dll\n",
                               "  [io3] test = 112\n", "  [io3] coin = 51\n"}) {
    EXPECT_NE(sections.find(expected), std::string::npos) << expected << "\nnot in\n" << sections;
  }
}

TEST_F(PanelReport, NeverWritesIntoAFolderThatIsThere) {
  const fs::path folder = game() / "report";
  fs::create_directory(folder);
  testkit::write_file((folder / "mine.txt").string(), "the player's own");
  const paneltest::Finished run = paneltest::run_panel({"--report", "report"}, 60s);
  // A folder that is there already gives code 1, while a command line that cannot be understood
  // gives 2, as the next test expects.
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("is there already: name a new folder"), std::string::npos) << run.err;
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"mine.txt"});
  EXPECT_EQ(text_of(folder / "mine.txt"), "the player's own");
}

TEST_F(PanelReport, RefusesABadCommandLineBeforeMakingAnything) {
  // Each error is only a part of the expected message, so "not '5s'" is enough for a number with
  // something after it. The 0 lies just below the accepted range of 1 to 600.
  const struct {
    std::vector<std::string> arguments;
    const char* error;
  } cases[] = {
      {{"--report"}, "--report needs the name of a new folder"},
      {{"--report", "report", "--seconds", "0"}, "--seconds takes a whole number from 1 to 600, not '0'"},
      {{"--report", "report", "--seconds", "5s"}, "not '5s'"},
      {{"--report", "report", "--seconds"}, "--seconds takes a number of seconds"},
      {{"--report", "report", "--plain"}, "unknown option '--plain' for --report"},
      {{"--report", "report", "other"}, "--report takes one folder, not also 'other'"},
  };
  for (const auto& refused : cases) {
    const paneltest::Finished run = paneltest::run_panel(refused.arguments, 60s);
    EXPECT_EQ(run.code, 2) << refused.error;
    EXPECT_NE(run.err.find(refused.error), std::string::npos) << run.err;
    // Most cases name a usable folder, so only the refusal keeps "report" from being made. The
    // cases share one game folder: anything left by one would fail the later ones too.
    EXPECT_TRUE(names_in(game()).empty()) << refused.error;
  }
}

}  // namespace

// lumenport-panel as a separate process against a block this test creates and
// writes: the snapshot of each report, the failures, and (natively) the JSON
// stream across the block's retirement and re-creation.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "json_check.hpp"
#include "lumenport_version.hpp"
#include "panel.hpp"
#include "panel_process.hpp"
#include "pe_fixture.hpp"
#include "report_cases.hpp"
#include "shared_input.hpp"
#include "test_support.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#endif

namespace {

using namespace lumenport;
using namespace std::chrono_literals;
using paneltest::Report;

void write_report(shared_block::SharedInputHandle& block, const Report& report) {
  for (std::size_t i = 0; i < report.size(); ++i) shared_block::store_byte(block.base() + i, report[i]);
}

std::string block_path(const std::string& temp) {
  return testkit::join_path(testkit::join_path(temp, shared_block::FACILITY_DIRECTORY), shared_block::SHARED_INPUT_ID);
}

#if defined(_WIN32)
// The system's bitness, from what Windows tells every process in its
// environment: a 32-bit process of a 64-bit Windows sees PROCESSOR_ARCHITEW6432.
int system_bits() {
  const char* emulated = std::getenv("PROCESSOR_ARCHITEW6432");
  const char* own = std::getenv("PROCESSOR_ARCHITECTURE");
  const std::string machine = emulated != nullptr ? emulated : own != nullptr ? own : "";
  return machine == "AMD64" || machine == "ARM64" || machine == "IA64" ? 64 : 32;
}

// The --check line of the check `name`, or an empty text.
std::string line_of(const std::string& out, const std::string& name) {
  for (const std::string& line : paneltest::split_lines(out)) {
    if (line.size() > 7 && line.compare(6, name.size() + 3, " " + name + ": ") == 0) return line;
  }
  return {};
}
#endif

class Panel : public ::testing::Test {
 protected:
  Panel() { testkit::set_temporary_directory(temp_.path()); }

  testkit::TempDirectory temp_;
};

TEST_F(Panel, OnceShowsEachReportAsTheHostSeesIt) {
  auto block = shared_block::obtain_shared_input(shared_block::Ownership::Owned);
  ASSERT_TRUE(block) << block.error();
  for (const paneltest::ReportCase& c : paneltest::report_cases()) {
    SCOPED_TRACE(c.name);
    write_report(block.value(), c.report);
    paneltest::Finished run = paneltest::run_panel({"--once"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << "VT sequence in --once output";
    std::vector<std::string> lines = paneltest::split_lines(run.out);
    ASSERT_EQ(lines.size(), 5u) << run.out;
    EXPECT_EQ(lines[0], std::string("lumenport-panel ") + LUMENPORT_VERSION + ", block " + shared_block::SHARED_INPUT_ID);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), paneltest::expected_rows(c));

    // The panel only reads: the block holds what this test wrote.
    for (std::size_t i = 0; i < c.report.size(); ++i) EXPECT_EQ(block.value().base()[i], c.report[i]);
  }
}

TEST_F(Panel, OnceJsonIsOneObject) {
  auto block = shared_block::obtain_shared_input(shared_block::Ownership::Owned);
  ASSERT_TRUE(block) << block.error();
  const paneltest::ReportCase& c = paneltest::report_cases().back();
  write_report(block.value(), c.report);
  paneltest::Finished run = paneltest::run_panel({"--once", "--json"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "{\"time_ms\":0.000" + paneltest::expected_json_tail(c) + "\n");
}

TEST_F(Panel, OnceWithoutABlockFailsAndCreatesNothing) {
  paneltest::Finished run = paneltest::run_panel({"--once"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("no shared input block"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(shared_block::SHARED_INPUT_ID), std::string::npos) << run.err;
  EXPECT_FALSE(testkit::file_exists(block_path(temp_.path())));
  // Nor does a block appear for anyone else afterwards.
  EXPECT_FALSE(shared_block::SharedInputHandle::open(shared_block::SHARED_INPUT_ID, shared_block::SHARED_INPUT_SIZE));
}

TEST_F(Panel, OptionsVersionHelpAndUnknown) {
  paneltest::Finished version = paneltest::run_panel({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, std::string("lumenport-panel ") + LUMENPORT_VERSION_AND_COMMIT + "\n");

  paneltest::Finished help = paneltest::run_panel({"--help"});
  EXPECT_EQ(help.code, 0);
  for (const char* option : {"--once", "--json", "--check", "--version", "Ctrl+C"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  // --check's rows, each by the name its line starts with.
  for (const char* row : {"USB,", "Open,", "Configuration,", "Reports,", "LEDs", "Keyboard,", "Host setting",
                          "Shared block;"}) {
    EXPECT_NE(help.out.find(row), std::string::npos) << row << "\n" << help.out;
  }
  // Each option is described once, on a line of its own that starts with it.
  std::vector<std::string> lines = paneltest::split_lines(help.out);
  for (const char* option : {"--once", "--json", "--check", "--host", "--plain", "--seconds", "--leds"}) {
    std::size_t described = 0;
    for (const std::string& line : lines) {
      std::size_t start = line.find_first_not_of(' ');
      if (start != std::string::npos && start > 0 && line.compare(start, std::string(option).size() + 1,
                                                                  std::string(option) + " ") == 0) {
        ++described;
      }
    }
    EXPECT_EQ(described, 1u) << option << "\n" << help.out;
  }
  // Each build speaks of its own platform: its library's file name, and how a
  // run is ended there.
#if defined(_WIN32)
  const std::vector<std::string> own = {LUMENPORT_DLL_NAME, "[DLL]", "console"};
  const std::vector<std::string> foreign = {"liblumenport.so", "SIGTERM", "SIGINT", "SIGHUP", "[LIBRARY]"};
#else
  const std::vector<std::string> own = {"liblumenport.so", "[LIBRARY]", "SIGTERM"};
  const std::vector<std::string> foreign = {".dll", "DLL", "console", "Windows"};
#endif
  for (const std::string& word : own) EXPECT_NE(help.out.find(word), std::string::npos) << word << "\n" << help.out;
  for (const std::string& word : foreign) EXPECT_EQ(help.out.find(word), std::string::npos) << word << "\n" << help.out;

  paneltest::Finished unknown = paneltest::run_panel({"--twice"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_NE(unknown.err.find("unknown option '--twice'"), std::string::npos) << unknown.err;
}

// The checker the JSON tests rely on: it must refuse what a faulty panel could
// write, and take what a correct one does.
TEST(JsonChecker, RefusesBadSyntaxAndBytesThatAreNotUtf8) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"object with every kind of value", R"({"a":[1,-2.5e3,true,false,null,"x\"\\\u00e9"],"b":{}})", true},
      {"UTF-8 of two, three and four bytes", "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"]", true},
      {"replacement character", "\"\xEF\xBF\xBD\"", true},
      {"stray byte 0xFF", "{\"a\":\"x\xFFy\"}", false},
      {"lone continuation byte", "\"\x80\"", false},
      {"overlong slash", "\"\xC0\xAF\"", false},
      {"surrogate", "\"\xED\xA0\x80\"", false},
      {"cut-short sequence", "\"\xE2\x82\"", false},
      {"raw control character", "\"a\tb\"", false},
      {"bad escape", R"("\x41")", false},
      {"trailing comma", "[1,2,]", false},
      {"unquoted name", "{a:1}", false},
      {"two values", "{} {}", false},
      {"unterminated", "{\"a\":\"b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!paneltest::json_error(c.text).has_value(), c.valid) << c.name;
  }
}

#if !defined(_WIN32)
// A record of the panel's own, as its standard error carries it.
std::string info(const char* text) { return std::string("INFO lumenport-panel -> ") + text; }

TEST_F(Panel, JsonFollowsChangesAndTheBlockComingAndGoing) {
  const std::string path = block_path(temp_.path());
  paneltest::RunningPanel panel({"--json"});
  // Standard output carries only the JSON lines; the panel's log lines go to
  // standard error.
  EXPECT_EQ(panel.next_error_line(), info(panel::BLOCK_AWAITED) + path);

  const auto& cases = paneltest::report_cases();
  // The raw bytes of a JSON line.
  auto raw_of = [](const std::string& line) {
    std::vector<int> bytes;
    std::size_t at = line.find("\"raw\":[");
    for (at = at == std::string::npos ? at : line.find('"', at + 6); at != std::string::npos && bytes.size() < 11;
         at = line.find('"', at + 4)) {
      bytes.push_back(std::stoi(line.substr(at + 1, 2), nullptr, 16));
    }
    return bytes;
  };
  // The next line shows case `c`. The test writes a report byte by byte, as the
  // controller's transfers land, so the panel may first catch it half written: a
  // line whose every byte is the previous report's or the new one's is skipped.
  auto expect_json = [&](const paneltest::ReportCase& c, const paneltest::ReportCase* previous) -> double {
    for (std::size_t seen = 0;; ++seen) {
      std::string line = panel.next_line();
      EXPECT_EQ(line.rfind("{\"time_ms\":", 0), 0u) << line;
      std::size_t tail = line.find(",\"buttons\"");
      if (tail == std::string::npos) {
        ADD_FAILURE() << "not a JSON line: " << line;
        return -1.0;
      }
      if (line.substr(tail) == paneltest::expected_json_tail(c)) return std::stod(line.substr(11, tail - 11));
      std::vector<int> raw = raw_of(line);
      bool torn = previous != nullptr && seen < c.report.size() && raw.size() == c.report.size();
      bool changed = false;  // a line repeating the previous report is no tear but a fault
      for (std::size_t i = 0; torn && i < raw.size(); ++i) {
        torn = raw[i] == c.report[i] || raw[i] == previous->report[i];
        changed = changed || raw[i] != previous->report[i];
      }
      torn = torn && changed;
      if (!torn) {
        EXPECT_EQ(line.substr(tail), paneltest::expected_json_tail(c)) << c.name;
        return std::stod(line.substr(11, tail - 11));
      }
    }
  };

  {
    auto block = shared_block::obtain_shared_input(shared_block::Ownership::Owned);
    ASSERT_TRUE(block) << block.error();
    EXPECT_EQ(panel.next_error_line(), info(panel::BLOCK_FOUND) + path);
    double previous = expect_json(cases[0], nullptr);
    // One line per change, in order, with a time that never goes back.
    for (std::size_t i = 1; i < cases.size(); ++i) {
      write_report(block.value(), cases[i].report);
      double at = expect_json(cases[i], &cases[i - 1]);
      EXPECT_GE(at, previous);
      previous = at;
      // Writing the same bytes again is no change.
      write_report(block.value(), cases[i].report);
      std::this_thread::sleep_for(5ms);
    }
  }  // retires the block

  EXPECT_EQ(panel.next_error_line(), info(panel::BLOCK_REMOVED));

  // A new block: found again, its bytes shown from the start.
  auto again = shared_block::obtain_shared_input(shared_block::Ownership::Owned);
  ASSERT_TRUE(again) << again.error();
  write_report(again.value(), cases[1].report);
  EXPECT_EQ(panel.next_error_line(), info(panel::BLOCK_FOUND) + path);
  expect_json(cases[1], &cases[0]);  // a new block starts as zero bytes

  // Nothing more while nothing changes; Ctrl+C ends it normally.
  EXPECT_EQ(panel.next_line(300ms), "<timeout>");
  EXPECT_EQ(panel.interrupt_and_wait(), 0);
}

TEST_F(Panel, JsonFollowsABlockReplacedBetweenChecks) {
  const std::string path = block_path(temp_.path());
  const auto& cases = paneltest::report_cases();
  std::optional<shared_block::SharedInputHandle> block;
  {
    auto created = shared_block::obtain_shared_input(shared_block::Ownership::Owned);
    ASSERT_TRUE(created) << created.error();
    block.emplace(std::move(created).value());
  }
  paneltest::RunningPanel panel({"--json"});
  EXPECT_EQ(panel.next_error_line(), info(panel::BLOCK_FOUND) + path);
  EXPECT_NE(panel.next_line().find(paneltest::expected_json_tail(cases[0])), std::string::npos);

  // Retired and created afresh at once: the path never stays empty long enough
  // to be seen missing, but it names another file, which the old mapping does
  // not show.
  block.reset();
  auto fresh = shared_block::obtain_shared_input(shared_block::Ownership::Owned);
  ASSERT_TRUE(fresh) << fresh.error();
  write_report(fresh.value(), cases[1].report);
  EXPECT_EQ(panel.next_error_line(), info(panel::BLOCK_REMOVED));
  EXPECT_EQ(panel.next_error_line(), info(panel::BLOCK_FOUND) + path);
  EXPECT_NE(panel.next_line().find(paneltest::expected_json_tail(cases[1])), std::string::npos);
  EXPECT_EQ(panel.interrupt_and_wait(), 0);
}
#endif

#if !defined(_WIN32)
TEST_F(Panel, JsonLogLinesFollowTheLoggersFilter) {
  // Written to standard error by the panel itself, but still through the
  // filter: switched off, standard error stays empty while the JSON flows.
  ASSERT_EQ(setenv("LUMENPORT_LOG", "lumenport-panel=off", 1), 0);
  paneltest::RunningPanel panel({"--json"});
  unsetenv("LUMENPORT_LOG");
  auto block = shared_block::obtain_shared_input(shared_block::Ownership::Owned);
  ASSERT_TRUE(block) << block.error();
  EXPECT_NE(panel.next_line().find(paneltest::expected_json_tail(paneltest::report_cases()[0])), std::string::npos);
  EXPECT_EQ(panel.interrupt_and_wait(), 0);
  EXPECT_EQ(panel.next_error_line(100ms), "<eof>");
}

// The lines of /proc/<pid>/maps that map `path`.
std::vector<std::string> mappings_of(pid_t pid, const std::string& path) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> found;
  for (std::string line; std::getline(maps, line);) {
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) {
      found.push_back(line);
    }
  }
  return found;
}

// The access modes (O_RDONLY, O_WRONLY, O_RDWR) of the process's descriptors
// open on `path`.
std::vector<int> access_modes_of(pid_t pid, const std::string& path) {
  std::vector<int> modes;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string() != path) continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + entry.path().filename().string());
    for (std::string word; info >> word;) {
      if (word == "flags:") {
        info >> word;
        modes.push_back(static_cast<int>(std::stoul(word, nullptr, 8)) & O_ACCMODE);
      }
    }
  }
  return modes;
}

TEST_F(Panel, HoldsTheBlockWithoutWriteAccess) {
  const std::string path = block_path(temp_.path());
  auto block = shared_block::obtain_shared_input(shared_block::Ownership::Owned);
  ASSERT_TRUE(block) << block.error();
  paneltest::RunningPanel panel({"--json"});
  EXPECT_EQ(panel.next_error_line(), info(panel::BLOCK_FOUND) + path);
  EXPECT_NE(panel.next_line(), "<timeout>");

  // Its view of the block is a shared mapping that can only be read, through a
  // descriptor opened for reading.
  std::vector<std::string> views = mappings_of(panel.pid(), path);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].substr(views[0].find(' ') + 1, 4), "r--s") << views[0];
  EXPECT_EQ(access_modes_of(panel.pid(), path), std::vector<int>{O_RDONLY});
  EXPECT_EQ(panel.interrupt_and_wait(), 0);
}

// How a test hands the panel a standard output that does not take its lines.
enum class BadOutput { Closed, OpenForReadingOnly, Full, BrokenPipe };

struct UnwritableCase {
  const char* name;
  std::vector<std::string> arguments;
  BadOutput output;
};

// Runs the panel with such a standard output, its standard error in a file,
// for at most `limit`; a panel still running then is killed and gets code -1.
paneltest::Finished run_with_bad_output(const UnwritableCase& c, std::chrono::milliseconds limit) {
  testkit::TempDirectory directory;
  const std::string err_path = testkit::join_path(directory.path(), "err.txt");
  int ends[2] = {-1, -1};
  if (c.output == BadOutput::BrokenPipe && pipe2(ends, O_CLOEXEC) != 0) return {};
  // Everything the child needs is opened here: the child only moves descriptors.
  const testkit::ForkedExec command(LUMENPORT_PANEL_PATH, paneltest::panel_argv(c.arguments));
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int out = -1;  // closed
  switch (c.output) {
    case BadOutput::Closed:
      break;
    case BadOutput::OpenForReadingOnly:
      out = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      break;
    case BadOutput::Full:
      out = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      break;
    case BadOutput::BrokenPipe:
      // Nobody holds the reading end once the child runs: it is closed here
      // after the fork, and on exec in the child.
      out = ends[1];
      break;
  }
  pid_t child = fork();
  if (child == 0) {
    testkit::ForkedExec::move_descriptor(err, STDERR_FILENO);
    testkit::ForkedExec::move_descriptor(out, STDOUT_FILENO);
    command.exec();
  }
  for (int fd : {err, out == ends[1] ? -1 : out}) {
    if (fd >= 0) ::close(fd);
  }
  if (ends[0] >= 0) {
    close(ends[0]);
    close(ends[1]);
  }
  paneltest::Finished finished;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pid_t done = 0;
  while (child > 0 && (done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  if (done == child) {
    finished.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else if (child > 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  finished.err = paneltest::as_text(testkit::read_file(err_path));
  return finished;
}

TEST_F(Panel, OutputThatTakesNothingEndsOnceAndJsonWithAnError) {
  auto block = shared_block::obtain_shared_input(shared_block::Ownership::Owned);
  ASSERT_TRUE(block) << block.error();
  const Report report = paneltest::report_cases().back().report;
  write_report(block.value(), report);
  const UnwritableCase cases[] = {
      {"once, closed", {"--once"}, BadOutput::Closed},
      {"once json, closed", {"--once", "--json"}, BadOutput::Closed},
      {"once, open for reading only", {"--once"}, BadOutput::OpenForReadingOnly},
      {"once, full device", {"--once"}, BadOutput::Full},
      {"once, broken pipe", {"--once"}, BadOutput::BrokenPipe},
      {"json, closed", {"--json"}, BadOutput::Closed},
      {"json, open for reading only", {"--json"}, BadOutput::OpenForReadingOnly},
      {"json, full device", {"--json"}, BadOutput::Full},
      {"json, broken pipe", {"--json"}, BadOutput::BrokenPipe},
  };
  for (const UnwritableCase& c : cases) {
    SCOPED_TRACE(c.name);
    paneltest::Finished run = run_with_bad_output(c, 10s);
    EXPECT_EQ(run.code, 1) << run.err;
    std::vector<std::string> lines = paneltest::split_lines(run.err);
    const std::string last = lines.empty() ? std::string() : lines.back();
    EXPECT_EQ(last.rfind("lumenport-panel: ", 0), 0u) << run.err;
    EXPECT_NE(last.find("standard output"), std::string::npos) << run.err;
    // Whatever descriptor the panel got in place of its standard output, the
    // block holds what this test wrote.
    for (std::size_t i = 0; i < report.size(); ++i) EXPECT_EQ(block.value().base()[i], report[i]);
  }
}

TEST_F(Panel, TruncatedBackingFileIsABlockGone) {
  // Cut to nothing, the view's page lies past the end of the file (a read
  // there raises SIGBUS); cut short, the bytes past the end read as zero and
  // are not the block's either.
  const std::string path = block_path(temp_.path());
  const paneltest::ReportCase& c = paneltest::report_cases().back();
  for (off_t length : {off_t{0}, off_t{5}}) {
    SCOPED_TRACE(length);
    auto block = shared_block::obtain_shared_input(shared_block::Ownership::Owned);
    ASSERT_TRUE(block) << block.error();
    write_report(block.value(), c.report);
    paneltest::RunningPanel panel({"--json"});
    EXPECT_EQ(panel.next_error_line(), info(panel::BLOCK_FOUND) + path);
    EXPECT_NE(panel.next_line().find(paneltest::expected_json_tail(c)), std::string::npos);

    ASSERT_EQ(truncate(path.c_str(), length), 0);
    EXPECT_EQ(panel.next_error_line(), info(panel::BLOCK_TRUNCATED));
    EXPECT_EQ(panel.next_line(300ms), "<timeout>");

    // Grown back with zero bytes after what the cut kept, the same file is a
    // block again.
    ASSERT_EQ(truncate(path.c_str(), shared_block::SHARED_INPUT_SIZE), 0);
    EXPECT_EQ(panel.next_error_line(), info(panel::BLOCK_FOUND) + path);
    std::string raw = ",\"raw\":[";
    for (off_t i = 0; i < 11; ++i) raw += std::string(i == 0 ? "" : ",") + (i < length ? "\"ff\"" : "\"00\"");
    std::string line = panel.next_line();
    EXPECT_NE(line.find(raw + "]}"), std::string::npos) << line;
    EXPECT_EQ(panel.interrupt_and_wait(), 0);
  }
}

TEST_F(Panel, SurvivesTruncationsThatRaceItsReads) {
  // Cut and grown back over and over while the panel samples once a
  // millisecond: whichever read meets the short file, the panel lives on.
  const std::string path = block_path(temp_.path());
  auto block = shared_block::obtain_shared_input(shared_block::Ownership::Owned);
  ASSERT_TRUE(block) << block.error();
  paneltest::RunningPanel panel({"--json"});
  EXPECT_EQ(panel.next_error_line(), info(panel::BLOCK_FOUND) + path);
  const auto until = std::chrono::steady_clock::now() + 2s;
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    std::this_thread::sleep_for(std::chrono::microseconds(200 + (i % 7) * 150));
    ASSERT_EQ(truncate(path.c_str(), shared_block::SHARED_INPUT_SIZE), 0);
    std::this_thread::sleep_for(std::chrono::microseconds(100 + (i % 5) * 100));
  }
  EXPECT_EQ(panel.interrupt_and_wait(), 0);
}
#endif

#if !defined(_WIN32)
TEST_F(Panel, OnceRefusesALinkPlantedAsTheBackingFile) {
  // Another user's link at the block's name, pointing at a short file of the
  // user: the panel opens by the facility's rules and leaves the file as it was.
  const std::string victim = testkit::join_path(temp_.path(), "victim");
  testkit::write_file(victim, "abc");
  const std::string facility = testkit::join_path(temp_.path(), shared_block::FACILITY_DIRECTORY);
  ASSERT_EQ(mkdir(facility.c_str(), 0700), 0);
  ASSERT_EQ(symlink(victim.c_str(), block_path(temp_.path()).c_str()), 0);

  paneltest::Finished run = paneltest::run_panel({"--once"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "lumenport-panel: cannot use the shared input block (" + block_path(temp_.path()) +
                         "): Opening the shared memory failed, os error " + std::to_string(ELOOP) + "\n");
  EXPECT_EQ(paneltest::as_text(testkit::read_file(victim)), "abc");
}
#endif

#if !defined(_WIN32)
TEST_F(Panel, AFifoAtTheBackingFileIsRefusedWithoutWaiting) {
  // Opened for reading as it was, a FIFO waits for a writer that never comes.
  const std::string path = block_path(temp_.path());
  ASSERT_EQ(mkdir(testkit::join_path(temp_.path(), shared_block::FACILITY_DIRECTORY).c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);

  paneltest::Finished once = paneltest::run_panel({"--once"}, 20s);
  EXPECT_EQ(once.code, 1) << once.err;
  EXPECT_EQ(once.err, "lumenport-panel: cannot use the shared input block (" + path +
                          "): Opening the shared memory failed, os error " + std::to_string(EPERM) + "\n");

  // --check goes on to the end and names the file it cannot use.
  paneltest::Finished check = paneltest::run_panel({"--check"}, 20s);
  EXPECT_EQ(check.code, 1) << check.out << check.err;
  EXPECT_NE(check.out.find("[FAIL] Shared block: the block's file " + path + " cannot be used: "), std::string::npos)
      << check.out;

  // --json keeps looking, and follows the block that takes the FIFO's place.
  paneltest::RunningPanel panel({"--json"});
  EXPECT_EQ(panel.next_error_line(), info(panel::BLOCK_AWAITED) + path);
  std::this_thread::sleep_for(300ms);  // past its next look at the FIFO
  ASSERT_EQ(unlink(path.c_str()), 0);
  auto block = shared_block::obtain_shared_input(shared_block::Ownership::Owned);
  ASSERT_TRUE(block) << block.error();
  EXPECT_EQ(panel.next_error_line(), info(panel::BLOCK_FOUND) + path);
  EXPECT_NE(panel.next_line().find(paneltest::expected_json_tail(paneltest::report_cases()[0])), std::string::npos);
  EXPECT_EQ(panel.interrupt_and_wait(), 0) << panel.rest_of_errors();
}

TEST_F(Panel, AnInterruptEndsJsonWaitingOnAFullPipe) {
  // Nobody reads the panel's standard output: once the pipe is full, its next
  // line waits. SIGTERM (or Ctrl+C) must still end it.
  auto block = shared_block::obtain_shared_input(shared_block::Ownership::Owned);
  ASSERT_TRUE(block) << block.error();
  const auto& cases = paneltest::report_cases();
  paneltest::RunningPanel panel({"--json"});
  EXPECT_EQ(panel.next_error_line(), info(panel::BLOCK_FOUND) + block_path(temp_.path()));
  ASSERT_TRUE(panel.fill_output([&](std::size_t i) { write_report(block.value(), cases[i % cases.size()].report); }))
      << "the pipe never filled: " << panel.unread_output() << " of " << panel.output_capacity();
  // Ended at once by the interrupt (0), or by the write that it cut short (1).
  const int code = panel.interrupt_and_wait(SIGTERM);
  ASSERT_NE(code, -1) << "still waiting on the pipe after 20 s";
  EXPECT_TRUE(code == 0 || code == 1) << code;
  if (code == 1) {
    EXPECT_EQ(panel.next_error_line(), "lumenport-panel: cannot write to standard output");
  }
}
#endif

#if defined(_WIN32)
// The keyboard check reads the key file through the profile API, as the library
// does: it says whether the [io3] section is there as that reader finds it.
TEST_F(Panel, CheckFindsTheKeySectionUnderWine) {
  testkit::TempDirectory folder;
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(folder.path());
  struct Row {
    const char* name;
    std::optional<std::string> ini;
    std::string state;
  };
  const Row rows[] = {
      {"no file", std::nullopt, "not found: the defaults apply"},
      {"another section only", "[io4]\r\ntest=112\r\n", "found, without an [io3] section: the defaults apply"},
      {"section in capitals", "[other]\r\ncoin=1\r\n[IO3]\r\ntest=65\r\n", "found, with an [io3] section"},
      {"a near miss", "[io 3]\r\ntest=65\r\n",
       "found, without an [io3] section: the defaults apply; its section [io 3] looks like a misspelt [io3]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(testkit::join_path(folder.path(), "segatools.ini"));
    if (row.ini) testkit::write_file(testkit::join_path(folder.path(), "segatools.ini"), *row.ini);
    paneltest::Finished run = paneltest::run_panel({"--check"});
    EXPECT_EQ(run.code, 1) << run.out << run.err;  // no controller
    std::string keyboard = line_of(run.out, "Keyboard");
    EXPECT_NE(keyboard.find("; .\\segatools.ini in "), std::string::npos) << run.out;
    EXPECT_TRUE(keyboard.ends_with(" " + row.state)) << keyboard;
  }
  std::filesystem::current_path(before);
}

// A key file of more than a gigabyte: the 32-bit panel once read all of it into
// one string, which ran out of address space (std::bad_alloc, exit code 3).
TEST_F(Panel, CheckSurvivesAKeyFileOfAGigabyte) {
  testkit::TempDirectory folder;
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(folder.path());
  {
    // Comment lines, no zero bytes: every byte is text.
    std::ofstream file(testkit::join_path(folder.path(), "segatools.ini"), std::ios::binary);
    std::string chunk;
    while (chunk.size() < (std::size_t{1} << 20)) chunk += "; " + std::string(1021, 'x') + "\n";
    for (int i = 0; i < 1100 && file; ++i) file.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    ASSERT_TRUE(file.flush()) << "cannot write the file";
  }
  paneltest::Finished run = paneltest::run_panel({"--check"}, 120s);
  std::filesystem::current_path(before);
  EXPECT_EQ(run.code, 1) << run.out << run.err;  // no controller, and no crash
  EXPECT_EQ(run.err.find("bad_alloc"), std::string::npos) << run.err;
  const std::string keyboard = line_of(run.out, "Keyboard");
  EXPECT_EQ(keyboard.rfind("[ ok ] Keyboard: test 49 (1), service 50 (2), coin 51 (3); .\\segatools.ini in ", 0), 0u)
      << run.out;
  EXPECT_TRUE(keyboard.ends_with(" found, without an [io3] section: the defaults apply")) << keyboard;
  EXPECT_EQ(line_of(run.out, "Host setting").rfind("[FAIL] Host setting: .\\segatools.ini in ", 0), 0u) << run.out;
}
#endif

#if defined(_WIN32)
// Wine offers no USB device at all: the check finds no controller, tries nothing
// on it, and still reports the keyboard settings and the temporary folder.
TEST_F(Panel, CheckFindsNoControllerUnderWine) {
  paneltest::Finished run = paneltest::run_panel({"--check"});
  EXPECT_EQ(run.code, 1) << run.out << run.err;
  std::vector<std::string> lines = paneltest::split_lines(run.out);
  ASSERT_EQ(lines.size(), 12u) << run.out;
  EXPECT_EQ(lines[1],
            "[FAIL] USB: no USB device is visible at all (0 devices listed): the system shows this program no USB "
            "device, as under Wine or in a virtual machine without USB passthrough");
  EXPECT_EQ(lines[2],
            "       what to do: Run the check on the Windows the controller is plugged into; in a virtual machine, "
            "pass the controller through to it.");
  for (std::size_t i = 3; i < 7; ++i) EXPECT_EQ(lines[i].rfind("[ -- ] ", 0), 0u) << lines[i];
  EXPECT_EQ(lines[7].rfind("[ ok ] Keyboard: test 49 (1), service 50 (2), coin 51 (3); ", 0), 0u) << lines[7];
  // No segatools.ini where the check runs: nothing to add a line to.
  EXPECT_EQ(lines[8].rfind("[warn] Host setting: no segatools.ini in ", 0), 0u) << lines[8];
  EXPECT_TRUE(lines[8].ends_with(": the host setting and the keys were not checked")) << lines[8];
  EXPECT_EQ(lines[9].rfind("       what to do: Run the check from the game's folder, the one with its segatools.ini: "
                           "cd /d <the game's folder>, then \"",
                           0),
            0u)
      << lines[9];
  EXPECT_TRUE(lines[9].ends_with("lumenport-panel" + std::string(sizeof(void*) == 8 ? "_x64" : "") +
                                 ".exe\" --check."))
      << lines[9];
  EXPECT_EQ(lines[10].rfind("[ ok ] Shared block: no block now (no game with lumenport running); ", 0), 0u)
      << lines[10];
  EXPECT_EQ(lines[11], "1 check failed, 4 not tried, 1 warning.");
}

// The host setting through the profile API, with the DLL built beside the panel
// and fixtures: the row and its JSON as a player under Wine meets them.
TEST_F(Panel, CheckFindsTheHostSettingUnderWine) {
  testkit::TempDirectory folder;
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(folder.path());
  const int bits = static_cast<int>(sizeof(void*) * 8);
  const std::string own_dll = LUMENPORT_DLL_NAME;
  std::filesystem::copy_file(std::filesystem::path(LUMENPORT_PANEL_PATH).parent_path() / own_dll,
                             std::filesystem::path(folder.path()) / own_dll);
  const std::string own_key = bits == 32 ? "path32" : "path64";
  const std::string other_key = bits == 32 ? "path64" : "path32";
  testkit::write_file(testkit::join_path(folder.path(), "other.dll"),
                      paneltest::pe_image({.product_name = "segatools", .product_version = "1.0"}));
  testkit::write_file(testkit::join_path(folder.path(), "x64.dll"),
                      paneltest::pe_image({.machine = 0x8664, .pe32_plus = true,
                                           .product_version = LUMENPORT_VERSION_AND_COMMIT}));
  const bool windows32 = system_bits() == 32;
  auto here = [&](const std::string& name) { return (std::filesystem::current_path() / name).string(); };
  struct Row {
    const char* name;
    std::string ini;
    std::string start;  // of the row's line
    std::string end;
  };
  const std::string version = std::string("lumenport ") + LUMENPORT_VERSION_AND_COMMIT + ", " + std::to_string(bits) +
                              "-bit";
  // One of path32 and path64 alone: what the row adds about the other.
  auto not_set = [](const std::string& key) {
    return "; " + key + " is not set: a host that reads path32 and path64 needs both";
  };
  const Row rows[] = {
      {"path", "[chuniio]\r\npath=" + own_dll + "\r\n", "[ ok ] Host setting: path=" + own_dll + ": " + version + " (for a ",
       " one)"},
      {"the key of this bitness", "[CHUNIIO]\r\n" + own_key + " = \"" + own_dll + "\"\r\n",
       "[warn] Host setting: " + own_key + "=" + own_dll + ": " + version, version + not_set(other_key)},
      {"the key of the other bitness", "[chuniio]\r\n" + other_key + "=" + own_dll + "\r\n",
       "[FAIL] Host setting: " + other_key + "=" + own_dll + ": " + other_key + " must name the ",
       "; this is the " + std::to_string(bits) + "-bit one" + not_set(own_key)},
      // The loader's own forms of a whole path, named as written.
      {"a \\\\?\\ path", "[chuniio]\r\npath=\\\\?\\" + here(own_dll) + "\r\n",
       "[ ok ] Host setting: path=\\\\?\\" + here(own_dll) + ": " + version + " (for a ", " one)"},
      {"a 64-bit DLL", "[chuniio]\r\npath=x64.dll\r\n",
       windows32 ? "[FAIL] Host setting: path=x64.dll: lumenport " + std::string(LUMENPORT_VERSION_AND_COMMIT) +
                       ", 64-bit, and this Windows is 32-bit: it cannot load a 64-bit DLL"
                 : "[ ok ] Host setting: path=x64.dll: lumenport " + std::string(LUMENPORT_VERSION_AND_COMMIT) +
                       ", 64-bit (for a 64-bit game process; lumenport.dll is for a 32-bit one)",
       windows32 ? "it cannot load a 64-bit DLL" : " one)"},
      {"a missing file", "[chuniio]\r\npath=missing.dll\r\n", "[FAIL] Host setting: path=missing.dll: ",
       "\\missing.dll not found (a bare name is looked up in the game's folder first, then the system's folder, "
       "the Windows folder and PATH)"},
      {"another product", "[chuniio]\r\npath32=other.dll\r\n",
       "[warn] Host setting: path32=other.dll: a 32-bit DLL, not lumenport: its product name is \"segatools\"",
       "\"segatools\"" + not_set("path64")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::write_file(testkit::join_path(folder.path(), "segatools.ini"), row.ini);
    paneltest::Finished run = paneltest::run_panel({"--check"});
    EXPECT_EQ(run.code, 1) << run.out << run.err;  // no controller
    const std::string host = line_of(run.out, "Host setting");
    EXPECT_TRUE(host.starts_with(row.start)) << host;
    EXPECT_TRUE(host.ends_with(row.end)) << host;
  }

  // The JSON names the panel, the system and each DLL.
  testkit::write_file(testkit::join_path(folder.path(), "segatools.ini"), "[chuniio]\r\n" + own_key + "=" + own_dll + "\r\n");
  paneltest::Finished json = paneltest::run_panel({"--check", "--json"});
  std::filesystem::current_path(before);
  EXPECT_EQ(paneltest::json_error(json.out), std::nullopt) << json.out;
  EXPECT_NE(json.out.find("\"key\":\"" + own_key + "\",\"value\":\"" + own_dll + "\",\"file\":\""), std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"result\":\"passed\",\"bits\":" + std::to_string(bits) +
                          ",\"product_name\":\"lumenport\",\"product_version\":\"" + LUMENPORT_VERSION_AND_COMMIT + "\"}"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find(std::string("\"panel\":{\"version\":\"") + LUMENPORT_VERSION_AND_COMMIT + "\",\"bits\":" +
                          std::to_string(bits) + "},\"windows_version\":\""),
            std::string::npos)
      << json.out;
  // RtlGetVersion: what Wine's prefix says it is, not the 6.2 of a program without a manifest.
  EXPECT_EQ(json.out.find("\"windows_version\":\"6.2."), std::string::npos) << json.out;
}

// What the row says about the file as a whole, where Windows' own profile
// reading decides: of two [chuniio] sections GetPrivateProfileString reads the
// first only (its value, a key only the second holds, a first one without any),
// and the panel's reading of the text names the same first one; a file in
// UTF-16 is read alike by both.
TEST_F(Panel, CheckReadsTheHostSettingAsWindowsDoes) {
  testkit::TempDirectory folder;
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(folder.path());
  const std::string own_dll = LUMENPORT_DLL_NAME;
  std::filesystem::copy_file(std::filesystem::path(LUMENPORT_PANEL_PATH).parent_path() / own_dll,
                             std::filesystem::path(folder.path()) / own_dll);
  const std::string no_dll =
      " names no I/O DLL under [chuniio] (no path, path32 or path64): the game does not load lumenport";
  // old.dll is a bare name: the loader's search is named.
  const std::string old_not_found =
      "\\old.dll not found (a bare name is looked up in the game's folder first, then the system's folder, the "
      "Windows folder and PATH)";
  auto utf16le = [](const std::string& ascii) {
    std::string bytes = "\xFF\xFE";
    for (char c : ascii) bytes += std::string{c, '\0'};
    return bytes;
  };
  struct Row {
    const char* name;
    std::string ini;
    std::string start;  // of the row's line
    std::string end;
  };
  const Row rows[] = {
      {"two sections, an old one first", "[chuniio]\r\npath=old.dll\r\n[io3]\r\n[chuniio]\r\npath=" + own_dll + "\r\n",
       "[FAIL] Host setting: segatools.ini has 2 [chuniio] sections: the host reads the first one only (line 1: "
       "path=old.dll), not the second (line 4: path=" + own_dll + "); path=old.dll: ",
       old_not_found},
      {"a first section without path hides the second", "[chuniio]\r\n\r\n[chuniio]\r\npath=" + own_dll + "\r\n",
       "[FAIL] Host setting: .\\segatools.ini in ",
       no_dll + "; segatools.ini has 2 [chuniio] sections: the host reads the first one only (line 1: no keys), not "
                "the second (line 3: path=" + own_dll + ")"},
      {"a key only the second section holds", "[chuniio]\r\npath32=old.dll\r\n[chuniio]\r\npath64=" + own_dll + "\r\n",
       "[FAIL] Host setting: segatools.ini has 2 [chuniio] sections: the host reads the first one only (line 1: "
       "path32=old.dll), not the second (line 3: path64=" + own_dll + "); path32=old.dll: ",
       old_not_found + "; path64 is not set: a host that reads path32 and path64 needs both"},
      {"two sections in UTF-16", utf16le("[chuniio]\r\npath=old.dll\r\n[chuniio]\r\npath=" + own_dll + "\r\n"),
       "[FAIL] Host setting: segatools.ini has 2 [chuniio] sections: the host reads the first one only (line 1: "
       "path=old.dll), not the second (line 3: path=" + own_dll + "); path=old.dll: ",
       old_not_found},
      {"a near miss", "[chuni_io]\r\npath=" + own_dll + "\r\n", "[FAIL] Host setting: .\\segatools.ini in ",
       no_dll + "; it has no [chuniio] section; its section [chuni_io] looks like a misspelt [chuniio]"},
      {"the sample's lines", ";[chuniio]\r\n;path=" + own_dll + "\r\n", "[FAIL] Host setting: .\\segatools.ini in ",
       no_dll + "; it has no [chuniio] section; commented out: ;[chuniio] and ;path=" + own_dll + " (lines 1 and 2)"},
      {"a key the host does not read", "[chuniio]\r\ndllpath=" + own_dll + "\r\n", "[FAIL] Host setting: .\\segatools.ini in ",
       no_dll + "; the host does not read dllpath= (line 2) under [chuniio]: it reads path, path32 and path64 only"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::write_file(testkit::join_path(folder.path(), "segatools.ini"), row.ini);
    paneltest::Finished run = paneltest::run_panel({"--check"});
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    const std::string host = line_of(run.out, "Host setting");
    EXPECT_TRUE(host.starts_with(row.start)) << host;
    EXPECT_TRUE(host.ends_with(row.end)) << host;
  }
  std::filesystem::current_path(before);
}

// A game holds the block's writer lock (this process, as a game takes it): the
// Shared block row says a game is running.
TEST_F(Panel, CheckTellsAGameByItsWriterLock) {
  auto lock = shared_block::WriterLock::take(shared_block::SHARED_INPUT_ID);
  ASSERT_TRUE(lock) << lock.error().display();
  paneltest::Finished held = paneltest::run_panel({"--check"});
  EXPECT_EQ(line_of(held.out, "Shared block").rfind(
                "[ ok ] Shared block: no block now, but a game holds the block's writer lock: a game with lumenport "
                "is running without its block (starting, or it could not make one); ",
                0),
            0u)
      << held.out;
  auto block = shared_block::obtain_shared_input(shared_block::Ownership::Owned);
  ASSERT_TRUE(block) << block.error();
  paneltest::Finished running = paneltest::run_panel({"--check"});
  const std::string shared = line_of(running.out, "Shared block");
  EXPECT_EQ(shared.rfind("[ ok ] Shared block: a block exists now (", 0), 0u) << running.out;
  EXPECT_NE(shared.find(") and a game holds its writer lock: a game with lumenport is running; "), std::string::npos)
      << shared;
}

// --host's load failures say what Windows' numbers mean. In a 32-bit Windows
// (Wine's win32 prefix) the 64-bit panel cannot start, and is not named.
TEST_F(Panel, HostExplainsWhyTheDllDoesNotLoad) {
  testkit::TempDirectory folder;
  const bool x64 = sizeof(void*) == 8;
  const std::string other = testkit::join_path(folder.path(), "other_bitness.dll");
  testkit::write_file(other, x64 ? paneltest::pe_image({.product_version = LUMENPORT_VERSION_AND_COMMIT})
                                 : paneltest::pe_image({.machine = 0x8664, .pe32_plus = true,
                                                        .product_version = LUMENPORT_VERSION_AND_COMMIT}));
  paneltest::Finished wrong = paneltest::run_panel({"--host", "--plain", other});
  EXPECT_EQ(wrong.code, 1);
  if (system_bits() == 32) {
    EXPECT_NE(wrong.err.find("os error 193: the DLL is not one for this Windows: this Windows is 32-bit: it cannot "
                             "load a 64-bit DLL; use lumenport.dll (with lumenport-panel.exe)"),
              std::string::npos)
        << wrong.err;
    EXPECT_EQ(wrong.err.find("lumenport-panel_x64.exe"), std::string::npos) << wrong.err;
  } else {
    EXPECT_NE(
        wrong.err.find("os error 193: the DLL is of the other bitness (32-bit against 64-bit); use the other panel"),
        std::string::npos)
        << wrong.err;
  }
  EXPECT_NE(wrong.err.find("\nRun lumenport-panel --check next"), std::string::npos) << wrong.err;

  paneltest::Finished missing = paneltest::run_panel({"--host", "--plain", testkit::join_path(folder.path(), "no.dll")});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("os error 126: the file is not there, or a DLL it needs is missing"), std::string::npos)
      << missing.err;
}

// --host on the built DLL with another version in its resource (the panel's
// own, edited): the plain form says how it stands to the panel's, before the
// controller is tried.
TEST_F(Panel, HostNamesADllOfAnotherVersion) {
  testkit::TempDirectory folder;
  const std::filesystem::path built = std::filesystem::path(LUMENPORT_PANEL_PATH).parent_path() / LUMENPORT_DLL_NAME;
  std::ifstream in(built, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto utf16 = [](const std::string& ascii) {
    std::string units;
    for (char c : ascii) units += std::string{c, '\0'};
    return units;
  };
  // The version strings of the resource, "0.1.0 (commit ...)", made "0.0.0 (commit ...)".
  const std::string ours = utf16(LUMENPORT_VERSION " (commit ");
  const std::string older = utf16("0.0.0 (commit ");
  ASSERT_EQ(ours.size(), older.size()) << "a version of another length than 0.0.0";
  std::size_t edited = 0;
  for (std::size_t at = bytes.find(ours); at != std::string::npos; at = bytes.find(ours, at + 1), ++edited) {
    bytes.replace(at, ours.size(), older);
  }
  ASSERT_GT(edited, 0u);
  const std::string dll = testkit::join_path(folder.path(), LUMENPORT_DLL_NAME);
  testkit::write_file(dll, bytes);
  paneltest::Finished run = paneltest::run_panel({"--host", "--plain", "--seconds", "0", dll});
  const std::string commit = std::string(LUMENPORT_VERSION_AND_COMMIT).substr(std::strlen(LUMENPORT_VERSION));
  EXPECT_NE(run.out.find("\nnote: " + dll + " is lumenport 0.0.0" + commit + ", older than this panel's " +
                         LUMENPORT_VERSION_AND_COMMIT + ": copy " + LUMENPORT_DLL_NAME +
                         " from this panel's zip into the game's folder\n"),
            std::string::npos)
      << run.out << run.err;

  // The panel's own DLL: no note.
  paneltest::Finished own = paneltest::run_panel({"--host", "--plain", "--seconds", "0", built.string()});
  EXPECT_NE(own.out.find("loaded "), std::string::npos) << own.out << own.err;
  EXPECT_EQ(own.out.find("note: "), std::string::npos) << own.out;
}
#endif

// For the terminal test: creates the block, writes the report given in hex, and
// keeps the block until the file named second appears.
LUMENPORT_CHILD(write_block) {
  if (arguments.size() != 2 || arguments[0].size() != 22) return 2;
  auto block = shared_block::obtain_shared_input(shared_block::Ownership::Owned);
  if (!block) {
    std::fprintf(stderr, "%s\n", block.error().c_str());
    return 1;
  }
  for (std::size_t i = 0; i < 11; ++i) {
    shared_block::store_byte(block.value().base() + i,
                             static_cast<std::uint8_t>(std::stoul(arguments[0].substr(i * 2, 2), nullptr, 16)));
  }
  for (int i = 0; i < 6000 && !testkit::file_exists(arguments[1]); ++i) std::this_thread::sleep_for(10ms);
  return 0;
}

}  // namespace

// The logger natively, against the stand-ins for standard output and the
// debugger: records filtered, formatted and written whole; installation from the
// environment.
#include "log/logger.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/filter.hpp"
#include "log/line.hpp"
#include "log/queue.hpp"
#include "logging.hpp"
#include "platform.hpp"
#include "stream_capture.hpp"

namespace lumenport::log {
namespace {

using test_streams::DebugCapture;
using test_streams::FdCapture;
using test_streams::Texts;
using Directives = std::vector<Directive>;
// A directive without a target name. Set to Trace, it lets the records of these tests through
// whatever their level.
const std::optional<std::string> NAMELESS;

TEST(Logger, AFailedWriteLosesOnlyThatRecord) {
  Filter filter;
  filter.set({NAMELESS, Trace});
  Logger logger(std::move(filter));
  DebugCapture debug;
  std::int64_t failed;
  {
    // Writes to /dev/full fail for lack of space. The end of this scope puts descriptor 1 back
    // before the next capture saves it.
    FdCapture full(1, FdCapture::Mode::Full);
    // A direct write shows that the platform reports the failure, as -1. The value is checked only
    // after take() has restored standard output, where gtest prints its own messages.
    failed = platform::write_standard_output("x\n", 2);
    logger.log(Error, "lumenport", "lost");
    // The flush has to come while the descriptor still fails; a record still queued at the end of
    // the scope could reach the restored output.
    logger.flush();
  }
  FdCapture out(1);
  logger.log(Error, "lumenport", "kept");
  logger.flush();
  std::string text = out.take();
  EXPECT_EQ(failed, -1);
  EXPECT_EQ(text, "ERROR lumenport -> kept\n");
  // The debugger gets both lines, so a failed write to standard output does not hold back its
  // copy.
  EXPECT_EQ(debug.texts(), (Texts{"ERROR lumenport -> lost\n", "ERROR lumenport -> kept\n"}));
}

TEST(Logger, DroppedRecordsWriteNothing) {
  std::vector<std::string> warnings;
  // With a null spec the filter still tells targets apart: Info is dropped for lumenport and
  // passes for lumenport-panel.
  Logger logger(build_filter(nullptr, warnings));
  DebugCapture debug;
  FdCapture out(1);
  logger.log(Info, "lumenport", "Input thread started");
  logger.log(Info, "lumenport-panel", "Panel attached");
  logger.flush();
  std::string text = out.take();
  EXPECT_EQ(text, "INFO lumenport-panel -> Panel attached\n");
  EXPECT_EQ(debug.texts(), Texts{"INFO lumenport-panel -> Panel attached\n"});
}

TEST(Logger, ConcurrentRecordsStayWholeLines) {
  constexpr int THREADS = 8;
  constexpr int RECORDS = 2000;
  Filter filter;
  filter.set({NAMELESS, Trace});
  Logger logger(std::move(filter));

  auto message = [](int thread, int record) {
    // Thread and record number make each message unique, and the tail varies its length from 0 to
    // 96 letters. Thread 2, record 100 ends in "ccc", since 100 % 97 is 3.
    return "thread " + std::to_string(thread) + " record " + std::to_string(record) + " " +
           std::string(static_cast<std::size_t>(record % 97), static_cast<char>('a' + thread));
  };

  DebugCapture debug;
  FdCapture out(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < RECORDS; ++r) logger.log(r % 2 ? Info : Error, "lumenport", message(t, r));
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(logger.flush());
  std::string text = out.take();

  // Every line is one of the records, whole and once; a record that found the
  // queue full is counted in a dropped-count record instead (none are expected
  // while the output moves, but a slow scheduler may cause some).
  std::map<std::string, int> expected;
  for (int t = 0; t < THREADS; ++t) {
    // Level and message must follow the same rule as in the producer threads, or no line would
    // match.
    for (int r = 0; r < RECORDS; ++r) expected[format_line(r % 2 ? Info : Error, "lumenport", message(t, r))] = 1;
  }
  const std::string dropped_prefix = "lumenport -> Dropped ";
  std::map<std::string, int> lines;
  std::uint64_t dropped = 0;
  std::size_t start = 0;
  // When no line feed is left, start stays just past the last one, which the check after the loop
  // compares with the end of the text.
  for (std::size_t feed; (feed = text.find('\n', start)) != std::string::npos; start = feed + 1) {
    std::string line = text.substr(start, feed + 1 - start);
    // The prefix can start no later than index 6, after "ERROR " (5 after "INFO "), so the same
    // words deeper in a message don't count.
    if (const std::size_t at = line.find(dropped_prefix); at != std::string::npos && at <= 6) {
      // stoull stops at the first character that is not a digit; comparing the whole rebuilt line
      // then checks the rest.
      const std::uint64_t count = std::stoull(line.substr(at + dropped_prefix.size()));
      // At the level of the records it stands for: Error when any of them was.
      EXPECT_TRUE(line == format_line(Error, "lumenport", dropped_message(count)) ||
                  line == format_line(Info, "lumenport", dropped_message(count)))
          << line;
      dropped += count;
    } else {
      ++lines[line];
    }
  }
  EXPECT_EQ(start, text.size()) << "text after the last line feed";
  std::printf("%llu of %zu records dropped\n", static_cast<unsigned long long>(dropped), expected.size());
  for (const auto& [line, count] : lines) {
    EXPECT_EQ(count, 1) << line;
    EXPECT_EQ(expected.count(line), 1u) << line;
  }
  // Of the 16000 records, 3 dropped would leave 15997 distinct lines.
  EXPECT_EQ(lines.size() + dropped, expected.size()) << dropped << " dropped";
  EXPECT_EQ(dropped, logger.output().dropped_total());

  std::map<std::string, int> debug_lines;
  for (const std::string& piece : debug.texts()) {
    // Debugger texts are not split at line feeds, so each call must have carried exactly one whole
    // line to match. Order is not compared.
    if (piece.find(dropped_prefix) == std::string::npos) ++debug_lines[piece];
  }
  EXPECT_TRUE(debug_lines == lines) << debug_lines.size() << " distinct debugger texts";
}

// The only test that installs: the logger stays for the rest of the process.
TEST(InstallLogger, ReadsTheVariablesOnceAndServesRecord) {
  // A repeated run in the same process finds the first run's logger.
  if (process_logger().logger.load() != nullptr) GTEST_SKIP() << "the logger is installed once per process";
  {
    FdCapture out(1);
    record(Error, "before install");
    EXPECT_EQ(out.take(), "");
  }

  ::setenv(FILTER_VARIABLE, "lumenport=info,x=loud", 1);
  ::setenv(STYLE_VARIABLE, "always", 1);
  // Standard error is captured around the installation alone, which is where the warning for the
  // bad spec is written.
  FdCapture err(2);
  install_logger();
  std::string warnings = err.take();
  ::unsetenv(FILTER_VARIABLE);
  ::unsetenv(STYLE_VARIABLE);

  EXPECT_EQ(warnings, "warning: invalid logging spec 'loud', ignoring it\n");
  EXPECT_EQ(process_logger().log_max_level.load(), static_cast<std::uint32_t>(Info));
  ASSERT_NE(process_logger().logger.load(), nullptr);
  // Only the lumenport entry comes from the variable: x=loud is ignored, and the other two are
  // present without being asked for.
  EXPECT_EQ(process_logger().logger.load()->filter().directives,
            (Directives{{NAMELESS, Error}, {"lumenport", Info}, {"lumenport-panel", Info}}));

  int evaluated = 0;
  auto counted = [&](std::string text) {
    ++evaluated;
    return text;
  };
  FdCapture out(1);
  // The counter shows that the macro builds its message only for an enabled level: Info raises it
  // to 1, Debug leaves it there.
  LUMENPORT_RECORD(Info, counted("Input thread started"));
  LUMENPORT_RECORD(Debug, counted("never built"));
  record(Debug, "dropped by the filter");
  flush();
  std::string text = out.take();
  // The line carries no escape sequences even though the style variable was set to "always".
  EXPECT_EQ(text, "INFO lumenport -> Input thread started\n");
  EXPECT_EQ(evaluated, 1);
}

}  // namespace
}  // namespace lumenport::log

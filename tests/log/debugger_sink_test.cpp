// The debugger's sink, natively through the stand-in debugger beside standard
// output: which lines reach it, whatever standard output does.
#include "log/debugger_sink.hpp"

#include <gtest/gtest.h>

#include <string>

#include "log/level.hpp"
#include "log/writer_thread.hpp"
#if !defined(_WIN32)
#include "stream_capture.hpp"
#endif

namespace lumenport::log {
namespace {

#if !defined(_WIN32)
using namespace std::string_literals;
using test_streams::DebugCapture;
using test_streams::FdCapture;
using test_streams::Texts;

TEST(LineQueue, BytesWithAZeroSkipTheDebugger) {
  DebugCapture debug;
  FdCapture out(1);
  LineQueue queue;
  const std::string line = "ERROR lumenport -> a\0b\n"s;
  queue.submit(std::string(line), Error);
  const bool written = queue.flush(5000);
  const std::string text = out.take();
  EXPECT_TRUE(written);
  EXPECT_EQ(text, line);
  EXPECT_TRUE(debug.texts().empty());
}

// A process without a console: standard output takes everything and drops it,
// and the debugger still gets the line.
TEST(LineQueue, ClosedStandardOutputStillReachesTheDebugger) {
  DebugCapture debug;
  const std::string line = "ERROR lumenport -> no console\n";
  bool written;
  {
    FdCapture closed(1, FdCapture::Mode::Closed);
    LineQueue queue;
    queue.submit(std::string(line), Error);
    written = queue.flush(5000);
  }
  EXPECT_TRUE(written);
  EXPECT_EQ(debug.texts(), Texts{line});
}
#endif

}  // namespace
}  // namespace lumenport::log

// Where finished lines go: a standard stream written without waiting (both
// targets), and natively the debugger output beside standard output.
#include "log/writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "log/level.hpp"
#include "log/queue.hpp"
#include "platform.hpp"
#include "unread_pipe.hpp"
#if !defined(_WIN32)
#include "stream_capture.hpp"
#endif

namespace lumenport::log {
namespace {

using namespace std::string_literals;
using test_streams::must_return;
using test_streams::UnreadPipe;
using test_streams::Which;

// Either stream as a full pipe: a write that must not wait returns at once having
// taken nothing, and takes the bytes once the pipe has room; the stream's pipe is
// left blocking for the other writers that share it.
TEST(WriteWithoutWaiting, AFullPipeTakesNothingAndTheBytesOnceThereIsRoom) {
  const std::string line = "ERROR lumenport -> not waiting\n";
  for (const Which which : {Which::Output, Which::Error}) {
    SCOPED_TRACE(which == Which::Output ? "standard output" : "standard error");
    UnreadPipe pipe(which);
    const std::size_t filled = pipe.fill();
    auto write = [&] {
      return which == Which::Output ? platform::write_standard_output(line.data(), line.size(), platform::Wait::Never)
                                    : platform::write_standard_error(line.data(), line.size(), platform::Wait::Never);
    };
    std::int64_t when_full = -2;
    must_return(pipe, "a write to the full pipe", [&] { when_full = write(); });
    const bool blocking_after_full = pipe.still_blocking();
    const std::string filler = pipe.take(filled);
    std::int64_t with_room = -2;
    must_return(pipe, "a write to the pipe with room", [&] { with_room = write(); });
    const bool blocking_after_room = pipe.still_blocking();
    pipe.read();
    pipe.restore();

    EXPECT_GT(filled, 0u);
    EXPECT_EQ(filler, std::string(filled, '#'));
    EXPECT_EQ(when_full, 0);
    EXPECT_EQ(with_room, static_cast<std::int64_t>(line.size()));
    EXPECT_EQ(pipe.text(), line);
    EXPECT_TRUE(blocking_after_full);
    EXPECT_TRUE(blocking_after_room);
  }
}

#if !defined(_WIN32)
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

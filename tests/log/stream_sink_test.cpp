// The standard streams' sink: a standard stream written without waiting (both
// targets).
#include "log/stream_sink.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform.hpp"
#include "unread_pipe.hpp"

namespace lumenport::log {
namespace {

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
      return to_stream(which == Which::Output ? Stream::Output : Stream::Error, line.data(), line.size(),
                       platform::Wait::Never);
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

}  // namespace
}  // namespace lumenport::log

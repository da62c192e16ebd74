// The logger's queue: against a standard output (or error) that stops taking
// bytes, a pipe nobody reads (both targets), and natively against the stand-ins
// for the debugger and standard output. A hook of the platform seam
// (platform_testing.hpp) makes a writer thread fail to start.
#include "log/queue.hpp"
#include "log/writer_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "log/line.hpp"
#include "log/logger.hpp"
#include "platform.hpp"
#include "platform_testing.hpp"
#include "unread_pipe.hpp"
#if !defined(_WIN32)
#include "stream_capture.hpp"
#endif

namespace {
// The next start_thread calls fail while set.
std::atomic<bool> fail_thread_starts{false};

lumenport::platform::Thread* start_unless_failing(lumenport::platform::ThreadBody body, void* argument,
                                                  std::size_t stack_size,
                                                  lumenport::platform::seam::StartThread start) {
  if (fail_thread_starts.load()) return nullptr;
  return start(body, argument, stack_size);
}

constexpr lumenport::platform::seam::Hooks HOOKS{.start_thread = start_unless_failing};
// Before any test starts a writer thread.
[[maybe_unused]] const bool hooks_installed = (lumenport::platform::seam::install(&HOOKS), true);
}  // namespace

namespace lumenport::log {
namespace {

using namespace std::chrono_literals;
using test_streams::must_return;
using test_streams::UnreadPipe;
using test_streams::Which;

std::string record_line(int k) { return format_line(Error, TARGET, "record " + std::to_string(k)); }

// What a text of "record k" lines and dropped-count records says: every line is
// whole, and either the next record in order or a count that stands for that
// many of the next records.
struct Replay {
  int records = 0;  // written or counted, in order
  std::uint64_t counted = 0;
  std::size_t count_records = 0;
  bool ends_with_count = false;
  std::string fault;  // the first line that breaks the order, or text after the last line feed
};

Replay replay(const std::string& text) {
  const std::string dropped_start = format_line(Error, TARGET, "Dropped ");
  const std::string_view dropped_prefix(dropped_start.data(), dropped_start.size() - 1);
  Replay seen;
  std::size_t start = 0;
  for (std::size_t feed; (feed = text.find('\n', start)) != std::string::npos; start = feed + 1) {
    const std::string line = text.substr(start, feed + 1 - start);
    seen.ends_with_count = line.rfind(dropped_prefix, 0) == 0;
    if (seen.ends_with_count) {
      const std::uint64_t count = std::stoull(line.substr(dropped_prefix.size()));
      if (count == 0 || line != format_line(Error, TARGET, dropped_message(count))) {
        seen.fault = line;
        return seen;
      }
      seen.counted += count;
      ++seen.count_records;
      seen.records += static_cast<int>(count);
    } else if (line == record_line(seen.records)) {
      ++seen.records;
    } else {
      seen.fault = "out of order or broken: " + line;
      return seen;
    }
  }
  if (start != text.size()) seen.fault = "text after the last line feed";
  return seen;
}

// Far more records than the pipe and the queue hold: every call returns, and once
// the pipe is read the records come out whole and in order, those that found no
// room counted where they were missed; the last ones, which came while nothing
// was read, by a record at the end. (A writer that the machine holds up while the
// output still moves can make a few records miss their room earlier, too.)
TEST(LogQueue, AnUnreadOutputDropsAndCountsInsteadOfBlocking) {
  constexpr int RECORDS = 2000;
  Filter filter;
  filter.set({std::nullopt, Trace});
  auto* logger = new Logger(std::move(filter));
  UnreadPipe pipe;

  auto producer = std::async(std::launch::async, [&] {
    for (int k = 0; k < RECORDS; ++k) logger->log(Error, TARGET, "record " + std::to_string(k));
  });
  const bool returned = producer.wait_for(20s) == std::future_status::ready;
  pipe.read();
  producer.wait();
  const bool flushed = logger->flush(5000);
  const std::uint64_t dropped = logger->output().dropped_total();
  pipe.restore();
  const std::string text = pipe.text();

  EXPECT_TRUE(returned) << "a log call waited on the unread output";
  EXPECT_TRUE(flushed);
  ASSERT_GT(dropped, 0u);
  ASSERT_LT(dropped, static_cast<std::uint64_t>(RECORDS));
  const Replay seen = replay(text);
  EXPECT_EQ(seen.fault, "");
  EXPECT_EQ(seen.records, RECORDS);
  EXPECT_EQ(seen.counted, dropped);
  EXPECT_TRUE(seen.ends_with_count);
  EXPECT_EQ(text.rfind(record_line(0), 0), 0u) << "the first record had room";

  // The output moves again: records go out as before.
  delete logger;
}

// A burst larger than the queue against an output that moves: the records come
// out whole and in order, and any that found no room (a slow output can make a
// few miss it) are counted where they were missed. Destroying the queue writes
// what it still holds.
TEST(LogQueue, ABurstAgainstAMovingOutputKeepsOrderAndCountsWhatItMisses) {
  constexpr int RECORDS = 3 * static_cast<int>(LineQueue::CAPACITY);
  UnreadPipe pipe;
  pipe.read();
  std::uint64_t dropped = 0;
  {
    Filter filter;
    filter.set({std::nullopt, Trace});
    Logger logger(std::move(filter));
    for (int k = 0; k < RECORDS; ++k) logger.log(Error, TARGET, "record " + std::to_string(k));
    dropped = logger.output().dropped_total();
  }
  pipe.restore();
  const Replay seen = replay(pipe.text());
  EXPECT_EQ(seen.fault, "");
  EXPECT_EQ(seen.records, RECORDS);
  EXPECT_EQ(seen.counted, dropped);
  std::printf("%llu of %d records dropped\n", static_cast<unsigned long long>(dropped), RECORDS);
}

// Warnings that found standard error full while the module attached, in a process
// whose writer thread could not be started: they wait in the queue, in order, and
// as the process ends they are written if the pipe has room by then, and given up
// at once if it has not.
TEST(LogQueue, AtTheEndHeldWarningsAreWrittenIfThereIsRoomAndGivenUpIfNot) {
  const std::string first = "warning: invalid logging spec 'first', ignoring it\n";
  const std::string second = "warning: invalid logging spec 'second', ignoring it\n";
  for (const bool room : {false, true}) {
    SCOPED_TRACE(room ? "room at the end" : "still full at the end");
    UnreadPipe pipe(Which::Error);
    const std::size_t filled = pipe.fill();
    LineQueue queue;
    fail_thread_starts = true;
    must_return(pipe, "submit_warning", [&] {
      queue.submit_warning(std::string(first));
      queue.submit_warning(std::string(second));
    });
    fail_thread_starts = false;
    std::string filler;
    if (room) filler = pipe.take(filled);
    must_return(pipe, room ? "write_out_here with room" : "write_out_here without room",
                [&] { queue.write_out_here(); });
    pipe.read();
    pipe.restore();
    std::string text = pipe.text();
    if (!room) {
      filler = text.substr(0, filled);
      text.erase(0, filled);
    }

    EXPECT_EQ(filler, std::string(filled, '#'));
    EXPECT_EQ(text, room ? first + second : "");
    EXPECT_EQ(queue.dropped_total(), 0u);
  }
}

// A warning for a standard error with room goes out before submit_warning returns,
// without a writer thread.
TEST(LogQueue, AWarningWithRoomIsWrittenAtOnce) {
  const std::string warning = "warning: invalid logging spec 'loud', ignoring it\n";
  UnreadPipe pipe(Which::Error);
  LineQueue queue;
  fail_thread_starts = true;
  queue.submit_warning(std::string(warning));
  fail_thread_starts = false;
  const std::string text = pipe.take(warning.size());
  pipe.restore();
  EXPECT_EQ(text, warning);
}

// A process whose writer thread could not be started, against a standard output
// that nobody reads: no submit or flush waits on it. What found no room waits in
// the queue and goes out on later calls once the pipe has room, whole and in
// order, with the records beyond the queue's room counted where they were missed.
TEST(LogQueue, WithoutAWriterAFullOutputHoldsUpNoCall) {
  constexpr int RECORDS = static_cast<int>(LineQueue::CAPACITY) + 40;
  UnreadPipe pipe;
  const std::size_t filled = pipe.fill();
  LineQueue queue;
  fail_thread_starts = true;
  must_return(pipe, "submit without a writer", [&] {
    for (int k = 0; k < RECORDS; ++k) queue.submit(record_line(k), Error);
  });
  fail_thread_starts = false;
  bool flushed_when_full = true;
  must_return(pipe, "flush to the full pipe", [&] { flushed_when_full = queue.flush(5000); });
  const std::string filler = pipe.take(filled);
  pipe.read();
  // Each call writes what the pipe has room for at that moment.
  bool flushed = false;
  must_return(pipe, "flush to the pipe being read", [&] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!(flushed = queue.flush(5000)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  });
  const std::uint64_t dropped = queue.dropped_total();
  pipe.restore();
  const Replay seen = replay(pipe.text());

  EXPECT_EQ(filler, std::string(filled, '#'));
  EXPECT_FALSE(flushed_when_full);
  EXPECT_TRUE(flushed);
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(seen.fault, "");
  EXPECT_EQ(seen.records, RECORDS);
  EXPECT_EQ(seen.counted, dropped);
  EXPECT_TRUE(seen.ends_with_count);
}

#if !defined(_WIN32)
using test_streams::DebugCapture;
using test_streams::FdCapture;
using test_streams::Texts;

TEST(LineQueue, ALineReachesBothOutputsOnce) {
  DebugCapture debug;
  FdCapture out(1);
  LineQueue queue;
  const std::string line = "ERROR lumenport -> first\n";
  queue.submit(std::string(line), Error);
  const bool written = queue.flush(5000);
  const std::string text = out.take();
  EXPECT_TRUE(written);
  EXPECT_EQ(text, line);
  EXPECT_EQ(debug.texts(), Texts{line});
}

// As the process ends (Windows has stopped the writer thread wherever it was), a
// debugger that has held the writer on one line for longer than STUCK_MS is not
// taking output: the lines still reach standard output, with no further wait on
// the debugger. The writer stays in the debugger for good, as a stopped thread
// would; the process of the test case ends with it.
TEST(LineQueueAtTheEnd, ADebuggerThatHeldALineIsLeftOut) {
  struct Parked {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    std::atomic<int> calls{0};
  };
  auto* parked = new Parked;  // never freed: the writer stays inside it
  platform::set_debug_output_hook(
      [](const char*, void* context) {
        auto* debugger = static_cast<Parked*>(context);
        if (debugger->calls.fetch_add(1) > 0) return;
        std::unique_lock<std::mutex> guard(debugger->lock);
        debugger->entered = true;
        debugger->changed.notify_all();
        debugger->changed.wait(guard, [] { return false; });
      },
      parked);
  auto line = [](int k) { return format_line(Error, TARGET, "record " + std::to_string(k)); };
  FdCapture out(1);
  auto* queue = new LineQueue;  // never destroyed: its writer never ends
  queue->submit(line(0), Error);
  {
    std::unique_lock<std::mutex> guard(parked->lock);
    parked->changed.wait(guard, [&] { return parked->entered; });
  }
  for (int k = 1; k <= 5; ++k) queue->submit(line(k), Error);
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * LineQueue::STUCK_MS));
  queue->write_out_here();
  const int calls = parked->calls.load();
  platform::set_debug_output_hook(nullptr, nullptr);
  const std::string text = out.take();

  std::string expected;
  for (int k = 0; k <= 5; ++k) expected += line(k);
  EXPECT_EQ(text, expected);
  EXPECT_EQ(calls, 1) << "the debugger was given more lines";
}
#endif

}  // namespace
}  // namespace lumenport::log

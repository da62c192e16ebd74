// The logger's queue against a standard output (or error) that stops taking
// bytes: a pipe nobody reads. Runs natively and under Wine (an anonymous pipe as
// the standard handle). A hook of the platform seam (platform_testing.hpp) makes
// a writer thread fail to start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/line.hpp"
#include "log/logger.hpp"
#include "log/queue.hpp"
#include "platform.hpp"
#include "platform_testing.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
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

enum class Which { Output, Error };

// A standard stream replaced by a pipe of about one page that nobody reads until
// read() starts emptying it.
class UnreadPipe {
 public:
  explicit UnreadPipe(Which which = Which::Output) : which_(which) {
#if defined(_WIN32)
    HANDLE read_end = nullptr, write_end = nullptr;
    EXPECT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 4096));
    read_end_ = read_end;
    write_end_ = write_end;
    saved_ = GetStdHandle(std_handle());
    SetStdHandle(std_handle(), write_end);
#else
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read_end_ = ends[0];
    write_end_ = ends[1];
    ::fcntl(write_end_, F_SETPIPE_SZ, 4096);
    std::fflush(which == Which::Output ? stdout : stderr);
    saved_ = ::dup(fd());
    ::dup2(write_end_, fd());
#endif
  }
  ~UnreadPipe() {
    restore();
    if (reader_.joinable()) reader_.join();
  }

  // Fills the pipe to the last byte, through a second, non-blocking way in (the
  // stream's own stays blocking); returns how many bytes that took.
  std::size_t fill() {
    std::size_t filled = 0;
    const std::string filler(256, '#');
#if defined(_WIN32)
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    EXPECT_TRUE(SetNamedPipeHandleState(write_end_, &mode, nullptr, nullptr));
    for (DWORD size = 256; size > 0; size /= 2) {
      DWORD written = 0;
      while (WriteFile(write_end_, filler.data(), size, &written, nullptr) && written > 0) filled += written;
    }
    mode = PIPE_READMODE_BYTE | PIPE_WAIT;
    EXPECT_TRUE(SetNamedPipeHandleState(write_end_, &mode, nullptr, nullptr));
#else
    const std::string path = "/proc/self/fd/" + std::to_string(write_end_);
    const int filler_fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(filler_fd, 0);
    for (std::size_t size = 256; size > 0; size /= 2) {
      for (ssize_t written; (written = ::write(filler_fd, filler.data(), size)) > 0;) {
        filled += static_cast<std::size_t>(written);
      }
    }
    ::close(filler_fd);
#endif
    return filled;
  }

  // Reads exactly `size` bytes here and now, making that much room.
  std::string take(std::size_t size) {
    std::string bytes(size, '\0');
    std::size_t done = 0;
    while (done < size) {
#if defined(_WIN32)
      DWORD got = 0;
      if (!ReadFile(read_end_, bytes.data() + done, static_cast<DWORD>(size - done), &got, nullptr) || got == 0) break;
#else
      const ssize_t got = ::read(read_end_, bytes.data() + done, size - done);
      if (got <= 0) break;
#endif
      done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
  }

  void read() {
    reader_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
#if defined(_WIN32)
        DWORD got = 0;
        if (!ReadFile(read_end_, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
#else
        const ssize_t got = ::read(read_end_, buffer, sizeof buffer);
        if (got <= 0) break;
#endif
        std::lock_guard<std::mutex> guard(lock_);
        text_.append(buffer, static_cast<std::size_t>(got));
      }
    });
  }

  std::string text() {
    std::lock_guard<std::mutex> guard(lock_);
    return text_;
  }

  // Whether the stream's own way into the pipe still blocks, as it did: other
  // writers share it.
  bool still_blocking() const {
#if defined(_WIN32)
    DWORD state = 0;
    return GetNamedPipeHandleStateW(write_end_, &state, nullptr, nullptr, nullptr, nullptr, 0) &&
           (state & PIPE_NOWAIT) == 0;
#else
    const int flags = ::fcntl(fd(), F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) == 0;
#endif
  }

  // The stream as it was; the reader then meets the end of the pipe.
  void restore() {
    if (restored_) return;
    restored_ = true;
#if defined(_WIN32)
    SetStdHandle(std_handle(), saved_);
    CloseHandle(write_end_);
#else
    ::dup2(saved_, fd());
    ::close(saved_);
    ::close(write_end_);
#endif
    if (reader_.joinable()) reader_.join();
#if defined(_WIN32)
    CloseHandle(read_end_);
#else
    ::close(read_end_);
#endif
  }

  // Writes a line to the other standard stream, which is not blocked.
  void report(const std::string& line) const {
#if defined(_WIN32)
    DWORD written = 0;
    (void)WriteFile(GetStdHandle(which_ == Which::Output ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE), line.data(),
                    static_cast<DWORD>(line.size()), &written, nullptr);
#else
    (void)!::write(which_ == Which::Output ? 2 : 1, line.data(), line.size());
#endif
  }

 private:
#if defined(_WIN32)
  DWORD std_handle() const { return which_ == Which::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE; }
  HANDLE read_end_, write_end_, saved_;
#else
  int fd() const { return which_ == Which::Output ? 1 : 2; }
  int read_end_, write_end_, saved_;
#endif
  Which which_;
  bool restored_ = false;
  std::thread reader_;
  std::mutex lock_;
  std::string text_;
};

// Runs `call` on a thread of its own and waits for it: a call that waits on the
// full pipe would never return, and the process then ends with a message on the
// stream that is not blocked (a failed expectation could not be printed).
template <class Call>
void must_return(const UnreadPipe& pipe, const std::string& what, Call call) {
  std::future<void> returned = std::async(std::launch::async, call);
  if (returned.wait_for(30s) == std::future_status::ready) return;
  pipe.report(what + " did not return within 30 s\n");
  std::abort();
}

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

// ---- writing without waiting ----------------------------------------------------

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

}  // namespace
}  // namespace lumenport::log

// The logger's queue against a standard output that stops taking bytes: a pipe
// nobody reads. Runs natively and under Wine (an anonymous pipe as the standard
// output handle).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace lumenport::log {
namespace {

using namespace std::chrono_literals;

// Standard output replaced by a pipe of about one page that nobody reads until
// read() starts emptying it.
class UnreadPipe {
 public:
  UnreadPipe() {
#if defined(_WIN32)
    HANDLE read_end = nullptr, write_end = nullptr;
    EXPECT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 4096));
    read_end_ = read_end;
    write_end_ = write_end;
    saved_ = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, write_end);
#else
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read_end_ = ends[0];
    write_end_ = ends[1];
    ::fcntl(write_end_, F_SETPIPE_SZ, 4096);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(write_end_, STDOUT_FILENO);
#endif
  }
  ~UnreadPipe() {
    restore();
    if (reader_.joinable()) reader_.join();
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

  // Standard output as it was; the reader then meets the end of the pipe.
  void restore() {
    if (restored_) return;
    restored_ = true;
#if defined(_WIN32)
    SetStdHandle(STD_OUTPUT_HANDLE, saved_);
    CloseHandle(write_end_);
#else
    ::dup2(saved_, STDOUT_FILENO);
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

 private:
#if defined(_WIN32)
  HANDLE read_end_, write_end_, saved_;
#else
  int read_end_, write_end_, saved_;
#endif
  bool restored_ = false;
  std::thread reader_;
  std::mutex lock_;
  std::string text_;
};

std::string record_line(int k) { return format_line(Error, TARGET, "record " + std::to_string(k)); }

// Far more records than the pipe and the queue hold: every call returns, and once
// the pipe is read the records that had room come out first, whole and in
// order, followed by one record that counts the rest.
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
  const int written = RECORDS - static_cast<int>(dropped);
  std::string expected;
  for (int k = 0; k < written; ++k) expected += record_line(k);
  expected += format_line(Error, TARGET, dropped_message(dropped));
  EXPECT_EQ(text, expected);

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
  const std::string text = pipe.text();

  const std::string dropped_start = format_line(Error, TARGET, "Dropped ");
  const std::string_view dropped_prefix(dropped_start.data(), dropped_start.size() - 1);
  int next = 0;
  std::uint64_t counted = 0;
  std::size_t start = 0;
  for (std::size_t feed; (feed = text.find('\n', start)) != std::string::npos; start = feed + 1) {
    const std::string line = text.substr(start, feed + 1 - start);
    if (line.rfind(dropped_prefix, 0) == 0) {
      const std::uint64_t count = std::stoull(line.substr(dropped_prefix.size()));
      ASSERT_EQ(line, format_line(Error, TARGET, dropped_message(count)));
      counted += count;
      next += static_cast<int>(count);
    } else {
      ASSERT_EQ(line, record_line(next)) << "out of order or broken";
      ++next;
    }
  }
  EXPECT_EQ(start, text.size()) << "text after the last line feed";
  EXPECT_EQ(next, RECORDS);
  EXPECT_EQ(counted, dropped);
  std::printf("%llu of %d records dropped\n", static_cast<unsigned long long>(dropped), RECORDS);
}

}  // namespace
}  // namespace lumenport::log

// A standard output or error that stops taking bytes: a pipe nobody reads, on
// both targets (under Wine an anonymous pipe as the standard handle).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace lumenport::log::test_streams {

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

  // Starts emptying the pipe on a thread of its own; once started, later calls
  // change nothing.
  void read() {
    if (reader_.joinable()) return;  // reading already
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

}  // namespace lumenport::log::test_streams

// Natively, the standard streams and the debugger output as the tests see them:
// a descriptor pointed elsewhere, and the platform's hook for debugger text.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform_testing.hpp"

namespace lumenport::log::test_streams {

// Points a standard stream's descriptor at a temporary file (or at a given
// descriptor, or at nothing) until take() puts the original back.
class FdCapture {
 public:
  enum class Mode { File, Closed, Full };

  explicit FdCapture(int fd, Mode mode = Mode::File) : fd_(fd) {
    std::fflush(fd == 1 ? stdout : stderr);
    saved_ = ::dup(fd_);
    if (mode == Mode::File) {
      char path[] = "/tmp/logging_test_XXXXXX";
      file_ = ::mkstemp(path);
      ::unlink(path);
      ::dup2(file_, fd_);
    } else if (mode == Mode::Full) {
      int full = ::open("/dev/full", O_WRONLY);
      ::dup2(full, fd_);
      ::close(full);
    } else {
      ::close(fd_);
    }
  }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;
  ~FdCapture() { restore(); }

  // What has reached the file so far, leaving the capture in place.
  std::string peek() const {
    std::string text;
    if (file_ < 0) return text;
    char chunk[65536];
    ssize_t got;
    for (off_t at = 0; (got = ::pread(file_, chunk, sizeof chunk, at)) > 0; at += got) {
      text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
  }

  // Restores the descriptor and returns what reached the file.
  std::string take() {
    std::fflush(fd_ == 1 ? stdout : stderr);
    restore();
    std::string text = peek();
    if (file_ >= 0) {
      ::close(file_);
      file_ = -1;
    }
    return text;
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
    }
  }

  int fd_;
  int saved_ = -1;
  int file_ = -1;
};

// Collects every debugger output string while it lives.
class DebugCapture {
 public:
  DebugCapture() { platform::set_debug_output_hook(&DebugCapture::hook, this); }
  ~DebugCapture() { platform::set_debug_output_hook(nullptr, nullptr); }
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> guard(lock_);
    return texts_;
  }

 private:
  static void hook(const char* text, void* context) {
    auto* self = static_cast<DebugCapture*>(context);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->texts_.emplace_back(text);
  }
  std::mutex lock_;
  std::vector<std::string> texts_;
};

using Texts = std::vector<std::string>;

}  // namespace lumenport::log::test_streams

// The OS pieces of `lumenport-panel --host` on POSIX systems.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "host_os.hpp"

namespace lumenport::panel::host_os {

namespace {

int terminal_fd = -1;  // standard output as it was, while the library's goes to the pipe
int pipe_read_fd = -1;
termios saved_keys{};
bool keys_saved = false;

}  // namespace

std::string default_library_path() {
  char path[PATH_MAX];
  // readlink adds no terminating zero, so the length it returns bounds the string. If it fails,
  // the folder stays "."; otherwise /opt/lp/panel gives /opt/lp/liblumenport.so.
  ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  std::string folder = ".";
  if (length > 0) {
    std::string self(path, static_cast<std::size_t>(length));
    std::size_t slash = self.rfind('/');
    if (slash != std::string::npos) folder = self.substr(0, slash);
  }
  return folder + "/liblumenport.so";
}

void* load_library(const std::string& path, std::string& error) {
  // A bare file name would send dlopen through the library search path; a
  // host names the file it means.
  std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_NOW binds every function at load, so an unresolved symbol fails here with a reason and
  // not at a later call.
  void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    error = reason != nullptr ? reason : "the loader gave no reason";
  }
  return library;
}

void* find_export(void* library, const char* name) { return ::dlsym(library, name); }

std::optional<std::string> capture_library_output() {
  int fds[2];
  if (::pipe(fds) != 0) return std::string("cannot make a pipe");
  // Copied before dup2 replaces descriptor 1, which would otherwise lose the way back to the
  // terminal.
  terminal_fd = ::dup(STDOUT_FILENO);
  if (terminal_fd < 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::string("cannot redirect standard output");
  }
  ::close(fds[1]);
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  ::fcntl(terminal_fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  pipe_read_fd = fds[0];
  return std::nullopt;
}

// Has to be called regularly during a capture: the pipe's write end still blocks, so a library
// that fills the pipe waits until this makes room.
std::string take_library_output() {
  std::string taken;
  if (pipe_read_fd < 0) return taken;
  char chunk[4096];
  for (;;) {
    ssize_t got = ::read(pipe_read_fd, chunk, sizeof chunk);
    // The read end is non-blocking, so an empty pipe gives -1 at once; a pipe with no writer left
    // gives 0.
    if (got <= 0) break;
    taken.append(chunk, static_cast<std::size_t>(got));
  }
  return taken;
}

void end_capture() {
  // terminal_fd and the pipe's read end stay open, so write_terminal still works and leftover
  // output can still be taken.
  if (terminal_fd < 0) return;
  ::dup2(terminal_fd, STDOUT_FILENO);
}

bool write_terminal(const std::string& text) {
  return write_descriptor(terminal_fd >= 0 ? terminal_fd : STDOUT_FILENO, text);
}

std::optional<TerminalSize> terminal_size() {
  winsize size{};
  // A terminal whose size was never set can report zeros, which count as no size.
  if (::ioctl(terminal_fd >= 0 ? terminal_fd : STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 ||
      size.ws_row == 0) {
    return std::nullopt;
  }
  return TerminalSize{size.ws_col, size.ws_row};
}

void enter_keys() {
  // Fails when standard input is no terminal; keys_saved then stays false, and read_key and
  // leave_keys do nothing.
  if (::tcgetattr(STDIN_FILENO, &saved_keys) != 0) return;
  keys_saved = true;
  termios raw = saved_keys;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));  // ISIG stays: Ctrl+C interrupts
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
}

char read_key() {
  if (!keys_saved) return 0;
  pollfd readable{STDIN_FILENO, POLLIN, 0};
  if (::poll(&readable, 1, 0) <= 0) return 0;
  char key = 0;
  // One byte a call: an arrow key sent as ESC, [ and A takes three calls.
  return ::read(STDIN_FILENO, &key, 1) == 1 ? key : 0;
}

void leave_keys() {
  if (keys_saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_keys);
  keys_saved = false;
}

}  // namespace lumenport::panel::host_os

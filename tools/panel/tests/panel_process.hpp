// lumenport-panel as a child process of a test: run to completion with its
// output collected, or (natively) followed line by line while it runs.
#pragma once

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace lumenport::paneltest {

struct Finished {
  int code = -1;
  std::string out;
  std::string err;
};

inline std::string as_text(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

#if !defined(_WIN32)
// Waits up to `limit` for the child to end: its exit code (128 + the signal
// when one ended it), or -1 when it was still running and has been killed.
inline int wait_for(pid_t child, std::chrono::milliseconds limit) {
  if (child <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    usleep(10000);
  }
  if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return -1;
}

// The panel with `arguments`, to exec from a forked child.
inline std::vector<std::string> panel_argv(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{LUMENPORT_PANEL_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}
#endif

// A variable of the panel's environment, set for it alone.
struct Variable {
  std::string name;
  std::string value;
};

// Runs the panel with `arguments`, its standard output and error going to files
// in a directory of its own; the child inherits the environment (the temporary
// directory included), with `variables` set in it. A panel still running after
// `limit` is killed: its code is then -1.
inline Finished run_panel(const std::vector<std::string>& arguments,
                          std::chrono::milliseconds limit = std::chrono::seconds(30),
                          const std::vector<Variable>& variables = {}) {
  testkit::TempDirectory directory;
  const std::string out_path = testkit::join_path(directory.path(), "out.txt");
  const std::string err_path = testkit::join_path(directory.path(), "err.txt");
  Finished finished;
#if defined(_WIN32)
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileA(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  HANDLE err = CreateFileA(err_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  std::string command = "\"" LUMENPORT_PANEL_PATH "\"";
  for (const std::string& argument : arguments) command += " " + argument;
  std::vector<char> line(command.begin(), command.end());
  line.push_back('\0');
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = err;
  // This process's environment block with `variables` in it (names compare in
  // any letter case there).
  std::string block;
  if (!variables.empty()) {
    char* strings = GetEnvironmentStringsA();
    for (const char* entry = strings; entry != nullptr && *entry != '\0'; entry += std::strlen(entry) + 1) {
      bool replaced = false;
      for (const Variable& variable : variables) {
        replaced = replaced || (std::strlen(entry) > variable.name.size() && entry[variable.name.size()] == '=' &&
                                _strnicmp(entry, variable.name.c_str(), variable.name.size()) == 0);
      }
      if (!replaced) block.append(entry).push_back('\0');
    }
    if (strings != nullptr) FreeEnvironmentStringsA(strings);
    for (const Variable& variable : variables) block.append(variable.name + "=" + variable.value).push_back('\0');
    block.push_back('\0');
  }
  PROCESS_INFORMATION process{};
  if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, block.empty() ? nullptr : block.data(), nullptr,
                     &startup, &process)) {
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0) {
      DWORD code = 0;
      GetExitCodeProcess(process.hProcess, &code);
      finished.code = static_cast<int>(code);
    } else {
      TerminateProcess(process.hProcess, 1);
      WaitForSingleObject(process.hProcess, INFINITE);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(out);
  CloseHandle(err);
#else
  testkit::ForkedExec command(LUMENPORT_PANEL_PATH, panel_argv(arguments));
  for (const Variable& variable : variables) command.set_variable(variable.name, variable.value);
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t child = fork();
  if (child == 0) {
    testkit::ForkedExec::move_descriptor(out, STDOUT_FILENO);
    testkit::ForkedExec::move_descriptor(err, STDERR_FILENO);
    command.exec();
  }
  for (int fd : {out, err}) {
    if (fd >= 0) ::close(fd);
  }
  finished.code = wait_for(child, limit);
#endif
  finished.out = as_text(testkit::read_file(out_path));
  finished.err = as_text(testkit::read_file(err_path));
  return finished;
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  for (char c : text) {
    if (c == '\n') {
      if (!current.empty() && current.back() == '\r') current.pop_back();
      lines.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

#if !defined(_WIN32)
// The panel running with its standard output and its standard error on pipes of
// their own.
class RunningPanel {
 public:
  explicit RunningPanel(const std::vector<std::string>& arguments, const std::vector<Variable>& variables = {}) {
    int out[2];
    int err[2];
    testkit::ForkedExec command(LUMENPORT_PANEL_PATH, panel_argv(arguments));
    for (const Variable& variable : variables) command.set_variable(variable.name, variable.value);
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(err, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      testkit::ForkedExec::move_descriptor(out[1], STDOUT_FILENO);
      testkit::ForkedExec::move_descriptor(err[1], STDERR_FILENO);
      command.exec();
    }
    close(out[1]);
    close(err[1]);
    out_.fd = out[0];
    err_.fd = err[0];
  }
  ~RunningPanel() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_.fd, err_.fd}) {
      if (fd >= 0) close(fd);
    }
  }
  RunningPanel(const RunningPanel&) = delete;
  RunningPanel& operator=(const RunningPanel&) = delete;

  // The next whole line of standard output, or "<timeout>" / "<eof>". The default
  // wait is one only a hung panel exceeds, under a sanitizer on a loaded machine too.
  std::string next_line(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
    return out_.next_line(timeout);
  }
  // The same for standard error.
  std::string next_error_line(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
    return err_.next_line(timeout);
  }

  pid_t pid() const { return pid_; }

  // What is left on standard error, for a failure's message: once the panel
  // has ended, all of it (a sanitizer's report, say).
  std::string rest_of_errors() {
    std::string text;
    for (std::string line = err_.next_line(std::chrono::milliseconds(500)); line != "<timeout>" && line != "<eof>";
         line = err_.next_line(std::chrono::milliseconds(500))) {
      text += line + "\n";
    }
    return text;
  }

  // Sends SIGINT (or `signal`) and returns the exit code (128 + signal when it
  // was killed), or -1 when the panel has not ended within `limit` (it is then
  // killed).
  int interrupt_and_wait(int signal = SIGINT, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    kill(pid_, signal);
    waited_ = true;
    return wait_for(pid_, limit);
  }

  // Bytes written to standard output that this side has not read yet.
  int unread_output() const {
    int waiting = 0;
    return ioctl(out_.fd, FIONREAD, &waiting) == 0 ? waiting : -1;
  }
  // How many bytes the standard output pipe holds.
  int output_capacity() const { return fcntl(out_.fd, F_GETPIPE_SZ); }

  // Lets the block change through `change(i)` until standard output, unread,
  // is full and the panel has written nothing more for a while despite the
  // changes: then its next line waits. False when that does not come within 20 s.
  template <class Change>
  bool fill_output(Change change) {
    // The pages of the pipe may each stay partly empty.
    const int full = output_capacity() / 4 * 3;
    int unread = -1;
    auto still_since = std::chrono::steady_clock::now();
    // The panel writes a line for each change it sees; on a loaded 2-core
    // machine it sees one in tens of the changes made, and the pipe takes a
    // minute to fill.
    const auto deadline = still_since + std::chrono::seconds(150);
    for (std::size_t i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
      change(i);
      usleep(2000);
      int now = unread_output();
      if (now != unread) {
        unread = now;
        still_since = std::chrono::steady_clock::now();
      } else if (unread >= full && std::chrono::steady_clock::now() - still_since > std::chrono::milliseconds(300)) {
        return true;
      }
    }
    return false;
  }

 private:
  struct Stream {
    int fd = -1;
    std::string buffer;

    std::string next_line(std::chrono::milliseconds timeout) {
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      for (;;) {
        std::size_t feed = buffer.find('\n');
        if (feed != std::string::npos) {
          std::string line = buffer.substr(0, feed);
          buffer.erase(0, feed + 1);
          return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "<timeout>";
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) return "<eof>";
        buffer.append(chunk, static_cast<std::size_t>(got));
      }
    }
  };

  pid_t pid_ = -1;
  bool waited_ = false;
  Stream out_;
  Stream err_;
};
#endif

}  // namespace lumenport::paneltest

// Helpers shared by the unit tests on both targets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumenport {
struct SharedInputHolder;
}

namespace lumenport::testkit {

// Removes every TempDirectory of this process that still exists, for a process
// about to end without running destructors (abort).
void remove_temporary_directories() noexcept;

// Prints `message` and ends the process at once (abort), removing its temporary
// directories first: for a test whose thread is stuck, so that nothing later can run.
[[noreturn]] void abort_process(const std::string& message);

// Polls `condition` about once a millisecond until it holds or `limit` has
// passed; returns whether it held. The default is one that only a hang exceeds,
// on a loaded machine and under a sanitizer too: a test waits for what must come,
// however slowly it comes.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Ends the process with a message when it is not destroyed within `limit`: a
// call that never returns (a stop waiting for its own thread, a host thread stuck)
// shows as "<what> did not return within N ms" instead of a runner's timeout,
// and cannot leave later tests of the process hanging behind it.
class Watchdog {
 public:
  Watchdog(std::chrono::milliseconds limit, std::string what)
      : what_(std::move(what)), thread_([this, limit] {
          std::unique_lock<std::mutex> guard(lock_);
          if (!done_cv_.wait_for(guard, limit, [this] { return done_; })) {
            abort_process(what_ + " did not return within " + std::to_string(limit.count()) + " ms");
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::string what_;
  std::mutex lock_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

// A fresh, empty directory under the system's temporary directory, removed
// (with what it holds) when the object goes, by the process that made it only: a
// forked child that runs destructors leaves its parent's directories alone.
class TempDirectory {
 public:
  TempDirectory();
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  unsigned long long owner_ = 0;  // the process id
};

// The block the library's entry points read, for the whole process: obtained at
// the first call as chuni_io_jvs_init does (not the owner), in a TempDirectory
// of its own that the temporary directory points at from then on. Callers publish
// it in the controller session themselves (ControllerSession::publish). Null when it cannot be obtained.
// As the process exits, the slider is stopped, the block unpublished and released,
// and its directory removed.
SharedInputHolder* process_shared_input();
// Publishes process_shared_input() in the controller session, once for the
// process, as a chuni_io_jvs_init would; false when the block cannot be obtained.
bool publish_process_shared_input();

// Points the user's temporary directory (TMPDIR natively, TMP and TEMP on
// Windows) at `path` for this process and the processes it starts.
void set_temporary_directory(const std::string& path);

std::string join_path(const std::string& directory, const std::string& name);
bool file_exists(const std::string& path);
std::vector<unsigned char> read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// Runs this test executable again with `arguments` and returns its exit code.
// The child sees the same environment. Set by main() through set_self_path.
int run_self(const std::vector<std::string>& arguments);
void set_self_path(const char* argv0);

#if !defined(_WIN32)
// A program to start from a forked child, made ready before the fork. The child
// of a process with threads may only make calls that take no lock: another
// thread may have held the allocator's, or an interposed library's (umockdev's
// preload wraps open and close), at the moment of the fork. So the child only
// moves descriptors and execs, through the system calls themselves.
class ForkedExec {
 public:
  // argv[0] is the first of `argv`.
  ForkedExec(std::string program, std::vector<std::string> argv);
  ForkedExec(const ForkedExec&) = delete;
  ForkedExec& operator=(const ForkedExec&) = delete;

  // In the child: `from` becomes descriptor `to` (with -1, `to` is closed).
  static void move_descriptor(int from, int to) noexcept;
  // Before the fork: the program gets this process's environment as it is now,
  // with `name` set to `value`, instead of the environment at the exec. A test
  // gives a child a variable this way rather than by setenv, which would race
  // with the library's threads reading the environment.
  void set_variable(const std::string& name, const std::string& value);
  // In the child: execs, or ends the child with 127.
  [[noreturn]] void exec() const noexcept;

 private:
  std::string program_;
  std::vector<std::string> strings_;
  std::vector<char*> argv_;
  std::vector<std::string> environment_;
  std::vector<char*> envp_;
};
#endif

// The intervals between successive times, in milliseconds, sorted, with their
// median and 99th percentile (the index clamped to the last interval). Takes at
// least two times.
struct IntervalStats {
  std::vector<double> sorted_ms;
  double median_ms;
  double p99_ms;
};
IntervalStats interval_stats(const std::vector<std::chrono::steady_clock::time_point>& times);

// Redirects the process's standard output into a file while it lives; lines()
// returns what was written so far, one entry per line without its line feed.
class CapturedOutput {
 public:
  CapturedOutput();
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  std::vector<std::string> lines() const;

 private:
  TempDirectory directory_;
  std::string file_;
  long long saved_ = -1;
};

}  // namespace lumenport::testkit

// Helpers shared by the unit tests on both targets.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace lumenport::testkit {

// Polls `condition` about once a millisecond until it holds or `limit` has
// passed; returns whether it held.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A fresh, empty directory under the system's temporary directory, removed
// (with what it holds) when the object goes.
class TempDirectory {
 public:
  TempDirectory();
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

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

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "child_process.hpp"
#include "exports.hpp"
#include "io_context.hpp"
#include "logging.hpp"
#include "shared_input.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace lumenport::testkit {

namespace {
std::string self_path;
std::atomic<unsigned> directory_counter{0};

// A function-local static is built at the first call, so ChildRegistration objects in other source
// files can register during static initialization, whatever order those files are initialized in.
std::map<std::string, ChildMain>& child_registry() {
  static std::map<std::string, ChildMain> registry;
  return registry;
}

unsigned long long current_process_id() {
#if defined(_WIN32)
  return GetCurrentProcessId();
#else
  return static_cast<unsigned long long>(getpid());
#endif
}

// The TempDirectory paths of this process that still exist. Made before the first
// directory, so it outlives every one, static ones included.
struct LiveDirectories {
  std::mutex lock;
  std::set<std::string> paths;
};

LiveDirectories& live_directories() {
  static LiveDirectories live;
  return live;
}

void remove_directory(const std::string& path) noexcept {
  std::error_code error;
#if !defined(_WIN32)
  // Tests may leave folders without write permission behind.
  for (auto it = std::filesystem::recursive_directory_iterator(path, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    // The iterator opens a folder only when it is advanced past it, so the permissions added here
    // come in time for the descent.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, error);
  }
  // The walk yields only what is inside the directory, so the directory itself is changed
  // separately.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               error);
#endif
  std::filesystem::remove_all(path, error);
}
}  // namespace

void remove_temporary_directories() noexcept {
  LiveDirectories& live = live_directories();
  std::lock_guard<std::mutex> guard(live.lock);
  for (const std::string& path : live.paths) remove_directory(path);
  // With the set empty, a TempDirectory destructor that still runs later finds nothing to erase
  // and removes nothing.
  live.paths.clear();
}

void abort_process(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  remove_temporary_directories();
  std::abort();
}

ChildRegistration::ChildRegistration(const char* name, ChildMain main) { child_registry()[name] = main; }

// The process id separates concurrent processes and the counter separates directories within one.
// A directory left over from an earlier process with the same id makes create_directory return
// false without an error, so the loop goes on from, say, -0 to -1.
TempDirectory::TempDirectory() : owner_(current_process_id()) {
  LiveDirectories& live = live_directories();
  // Taken once: tests point the temporary directory elsewhere as they go.
  static const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (;;) {
    std::filesystem::path candidate =
        base / ("lumenport-test-" + std::to_string(owner_) + "-" + std::to_string(directory_counter++));
    std::error_code error;
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = candidate.string();
      std::lock_guard<std::mutex> guard(live.lock);
      live.paths.insert(path_);
      return;
    }
    // Another error would come back on each round, so it is reported as a test failure and ends
    // the loop. The path is then set but not in the live set, so the destructor leaves it alone.
    if (error && error != std::errc::file_exists) {
      ADD_FAILURE() << "cannot create a temporary directory: " << error.message();
      path_ = candidate.string();
      return;
    }
  }
}

TempDirectory::~TempDirectory() {
  // A forked child's copy still holds the parent's id, for example 4321 while the child runs as
  // 4322.
  if (current_process_id() != owner_) return;
  LiveDirectories& live = live_directories();
  std::lock_guard<std::mutex> guard(live.lock);
  if (live.paths.erase(path_) != 0) remove_directory(path_);
}

SharedInputHolder* process_shared_input() {
  struct ProcessBlock {
    TempDirectory directory;
    SharedInputHolder* holder = nullptr;

    ProcessBlock() {
      set_temporary_directory(directory.path());
      auto handle = shared_block::obtain_shared_input(shared_block::Ownership::Borrowed);
      if (handle.ok()) holder = new SharedInputHolder{std::move(handle).value()};
    }
    // No slider thread reads the block once it is gone, and no entry point finds
    // it; its file is closed before the directory goes (Windows keeps a folder
    // that holds an open file).
    ~ProcessBlock() {
      chuni_io_slider_stop();
      io_context().session.take_back(holder);
      delete holder;
    }
  };
  static ProcessBlock block;
  return block.holder;
}

bool publish_process_shared_input() {
  static const bool published = [] {
    SharedInputHolder* holder = process_shared_input();
    if (holder == nullptr) return false;
    io_context().session.publish(holder);
    return true;
  }();
  return published;
}

void set_temporary_directory(const std::string& path) {
#if defined(_WIN32)
  SetEnvironmentVariableA("TMP", path.c_str());
  SetEnvironmentVariableA("TEMP", path.c_str());
  _putenv_s("TMP", path.c_str());
  _putenv_s("TEMP", path.c_str());
#else
  setenv("TMPDIR", path.c_str(), 1);
#endif
}

std::string join_path(const std::string& directory, const std::string& name) {
  return (std::filesystem::path(directory) / name).string();
}

bool file_exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// A file that cannot be opened gives an empty vector, just as an empty file does.
std::vector<unsigned char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

void set_self_path(const char* argv0) { self_path = argv0; }

int run_self(const std::vector<std::string>& arguments) {
#if defined(_WIN32)
  char module[MAX_PATH];
  GetModuleFileNameA(nullptr, module, MAX_PATH);
  std::string command = std::string("\"") + module + "\"";
  for (const std::string& argument : arguments) command += " \"" + argument + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  std::vector<char> line(command.begin(), command.end());
  line.push_back('\0');
  if (!CreateProcessA(module, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    return -1;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
#else
  std::vector<std::string> argv{self_path};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // Built before the fork because it allocates. /proc/self/exe names the running executable even
  // when argv[0] is a relative path and the working directory has changed.
  const ForkedExec command("/proc/self/exe", std::move(argv));
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) command.exec();
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  // An exit code is returned as it is; a child ended by a signal gives 128 plus its number, so
  // SIGABRT (6) gives 134.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
}

#if !defined(_WIN32)
ForkedExec::ForkedExec(std::string program, std::vector<std::string> argv)
    : program_(std::move(program)), strings_(std::move(argv)) {
  // The pointers lead into strings_, which must not change from here on; a copied object would
  // point into the original's strings.
  for (std::string& argument : strings_) argv_.push_back(argument.data());
  argv_.push_back(nullptr);
}

void ForkedExec::move_descriptor(int from, int to) noexcept {
  // dup3 fails when both descriptors are equal, so that case is left untouched. Its zero flags
  // leave close-on-exec off, so the new descriptor survives the exec.
  if (from < 0) {
    (void)syscall(SYS_close, to);
  } else if (from != to) {
    (void)syscall(SYS_dup3, from, to, 0);
  }
}

void ForkedExec::set_variable(const std::string& name, const std::string& value) {
  if (envp_.empty()) {
    for (char** entry = environ; *entry != nullptr; ++entry) environment_.emplace_back(*entry);
  }
  const std::string prefix = name + "=";
  std::erase_if(environment_, [&](const std::string& entry) { return entry.starts_with(prefix); });
  environment_.push_back(prefix + value);
  envp_.clear();
  for (std::string& entry : environment_) envp_.push_back(entry.data());
  envp_.push_back(nullptr);
}

void ForkedExec::exec() const noexcept {
  (void)syscall(SYS_execve, program_.c_str(), argv_.data(), envp_.empty() ? environ : envp_.data());
  _exit(127);
}
#endif

CapturedOutput::CapturedOutput() : file_(join_path(directory_.path(), "stdout.txt")) {
  // Records logged before the capture go where standard output was.
  lumenport::log::flush();
  std::fflush(stdout);
#if defined(_WIN32)
  HANDLE file = CreateFileA(file_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  saved_ = reinterpret_cast<long long>(GetStdHandle(STD_OUTPUT_HANDLE));
  SetStdHandle(STD_OUTPUT_HANDLE, file);
#else
  std::FILE* file = std::fopen(file_.c_str(), "wb");
  saved_ = dup(STDOUT_FILENO);
  // Descriptor 1 now refers to the open file itself, so closing the stream below does not end the
  // capture.
  dup2(fileno(file), STDOUT_FILENO);
  std::fclose(file);
#endif
}

CapturedOutput::~CapturedOutput() {
  // Waiting records must reach the file before standard output is switched back.
  lumenport::log::flush();
#if defined(_WIN32)
  HANDLE file = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(saved_));
  CloseHandle(file);
#else
  dup2(static_cast<int>(saved_), STDOUT_FILENO);
  close(static_cast<int>(saved_));
#endif
}

std::vector<std::string> CapturedOutput::lines() const {
  // The logger's writer thread writes the lines; what was logged so far is wanted.
  lumenport::log::flush();
  std::vector<unsigned char> bytes = read_file(file_);
  std::vector<std::string> result;
  std::string current;
  for (unsigned char byte : bytes) {
    if (byte == '\n') {
      result.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(byte));
    }
  }
  // Keeps a last line that has no line feed yet: "a\n\nb" gives "a", "" and "b", while "a\n" gives
  // just "a".
  if (!current.empty()) result.push_back(current);
  return result;
}

IntervalStats interval_stats(const std::vector<std::chrono::steady_clock::time_point>& times) {
  IntervalStats stats;
  for (std::size_t i = 1; i < times.size(); ++i) {
    stats.sorted_ms.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
  }
  std::sort(stats.sorted_ms.begin(), stats.sorted_ms.end());
  const std::size_t count = stats.sorted_ms.size();
  stats.median_ms = stats.sorted_ms[count / 2];
  stats.p99_ms = stats.sorted_ms[std::min(count - 1, count * 99 / 100)];
  return stats;
}

}  // namespace lumenport::testkit

int main(int argc, char** argv) {
  lumenport::testkit::set_self_path(argv[0]);
  if (argc >= 3 && std::string(argv[1]) == "--child") {
    auto& registry = lumenport::testkit::child_registry();
    auto found = registry.find(argv[2]);
    // An unknown name gives 126, distinct from the 127 of a failed exec.
    if (found == registry.end()) return 126;
    return found->second(std::vector<std::string>(argv + 3, argv + argc));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

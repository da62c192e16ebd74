// The panel's OS pieces on POSIX systems.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "os.hpp"
#include "platform.hpp"
#include "windows_stand_in.hpp"

namespace lumenport::panel::os {

namespace {

// Standard output as it was, while the library's goes into the pipe; -1 before.
int terminal_fd = -1;
int pipe_read_fd = -1;
termios saved_keys{};
bool keys_saved = false;

int terminal_or_standard_output() { return terminal_fd >= 0 ? terminal_fd : STDOUT_FILENO; }

// Atomic rather than sig_atomic_t: the signal may be handled on any thread of
// the process (libusb's event thread, say) and read on the main one.
std::atomic<bool> interrupt_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void on_signal(int /*signal*/) {
  const int saved = errno;  // a handler leaves errno as it found it
  interrupt_flag.store(true, std::memory_order_relaxed);
  errno = saved;
}

// A load from a view whose file was cut short under it raises SIGBUS. While
// guarded_sample loads, the handler jumps back out of the load; any other
// SIGBUS ends the process as it would without the handler.
sigjmp_buf read_escape;
volatile std::sig_atomic_t reading = 0;

extern "C" void on_bus_error(int signal) {
  if (reading != 0) siglongjmp(read_escape, 1);
  // Delivered once this returns (the signal is blocked until then).
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void install_bus_error_handler() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = on_bus_error;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGBUS, &action, nullptr) == 0;
  }();
  (void)installed;
}

// Loads the block into `out`; false when a load met the end of the file. Kept
// apart so that nothing live across sigsetjmp is changed after it.
[[gnu::noinline]] bool guarded_sample(const shared_block::SharedInputHandle& block, Bytes& out) {
  // The mask is saved and put back by the jump, so SIGBUS is not left blocked.
  if (sigsetjmp(read_escape, 1) != 0) {
    reading = 0;
    return false;
  }
  reading = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  out = sample(block);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  reading = 0;
  return true;
}

// A write waits for room in slices of this length, looking at the interrupt flag
// between them: the signal may be taken by another thread, which leaves a
// blocked write waiting.
constexpr int ROOM_SLICE_MS = 50;
// Once interrupted, how long a write waits in all for room.
constexpr int INTERRUPTED_WAIT_MS = 200;

// Writes all of `text` to `fd`, as write_out does.
bool write_descriptor(int fd, const std::string& text) {
  std::size_t done = 0;
  int waited_interrupted = 0;
  while (done < text.size()) {
    pollfd ready{fd, POLLOUT, 0};
    int result = ::poll(&ready, 1, ROOM_SLICE_MS);
    if (result < 0 && errno != EINTR) return false;
    if (result <= 0) {
      if (!interrupt_flag.load(std::memory_order_relaxed)) continue;
      waited_interrupted += ROOM_SLICE_MS;
      if (waited_interrupted >= INTERRUPTED_WAIT_MS) return false;
      continue;
    }
    // A closed output takes everything, as the library's writer has it.
    if ((ready.revents & POLLNVAL) != 0) return true;
    // With room, a pipe takes this much at once without waiting; an output that
    // failed (POLLERR, POLLHUP) gives its error to the write.
    ssize_t written = ::write(fd, text.data() + done, std::min<std::size_t>(text.size() - done, PIPE_BUF));
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EBADF) return true;
    if (written <= 0) return false;
    done += static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

bool write_out(const std::string& text) { return write_descriptor(terminal_or_standard_output(), text); }
bool write_error(const std::string& text) { return write_descriptor(STDERR_FILENO, text); }

bool enter_screen() { return write_out(ENTER_SCREEN); }
bool draw_screen(const ScreenUpdate& update) { return write_out(vt_text(update)); }
void leave_screen() { write_out(LEAVE_SCREEN); }

std::optional<FileIdentity> backing_file_identity() {
  // The entry itself: a link planted at the name is not the file it points at.
  struct stat info {};
  if (::lstat(backing_file_path().c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

void install_interrupt_handlers() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  // A closed pipe (`--json | head`) shows as a failed write, which ends the loop.
  std::signal(SIGPIPE, SIG_IGN);
}

bool interrupted() { return interrupt_flag.load(std::memory_order_relaxed); }

std::optional<std::string> prepare_standard_output() {
  std::signal(SIGPIPE, SIG_IGN);
  // Checked before the block is opened: a closed descriptor 1 would otherwise
  // be handed to the next file opened, and lines written "to standard output"
  // would land there.
  int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  if (flags < 0) return std::string("standard output is closed");
  if ((flags & O_ACCMODE) == O_RDONLY) return std::string("standard output is open for reading only");
  return std::nullopt;
}

std::optional<Bytes> read_block(const shared_block::SharedInputHandle& block) {
  install_bus_error_handler();
  Bytes raw{};
  if (!guarded_sample(block, raw)) return std::nullopt;
  // Cut short without the load meeting the cut (the bytes past the file's end
  // on its last page read as zero), or cut during the load: either way the
  // file is short now, and what was loaded is not the block.
  struct stat info {};
  if (::fstat(static_cast<int>(block.native_file()), &info) != 0 ||
      info.st_size < static_cast<off_t>(shared_block::SHARED_INPUT_SIZE)) {
    return std::nullopt;
  }
  return raw;
}

std::optional<std::string> enter_terminal() {
  if (::isatty(STDOUT_FILENO) == 0) return std::string("standard output is not a terminal");
  return std::nullopt;
}

void enter_keys() {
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
  return ::read(STDIN_FILENO, &key, 1) == 1 ? key : 0;
}

// The output needs nothing put back: only the keys were changed.
void leave_terminal() {
  if (keys_saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_keys);
  keys_saved = false;
}

std::optional<TerminalSize> terminal_size() {
  winsize size{};
  if (::ioctl(terminal_or_standard_output(), TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) {
    return std::nullopt;
  }
  return TerminalSize{size.ws_col, size.ws_row};
}

std::optional<std::string> windows_version() { return std::nullopt; }

std::string default_library_path() {
  char path[PATH_MAX];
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

std::string take_library_output() {
  std::string taken;
  if (pipe_read_fd < 0) return taken;
  char chunk[4096];
  for (;;) {
    ssize_t got = ::read(pipe_read_fd, chunk, sizeof chunk);
    if (got <= 0) break;
    taken.append(chunk, static_cast<std::size_t>(got));
  }
  return taken;
}

void end_capture() {
  if (terminal_fd < 0) return;
  ::dup2(terminal_fd, STDOUT_FILENO);
}

std::string utf8_of(const std::filesystem::path& path) { return path.native(); }

std::filesystem::path path_of(const std::string& utf8) { return std::filesystem::path(utf8); }

std::filesystem::path argument_path(const char* argument) { return std::filesystem::path(argument); }

std::FILE* create_new_file(const std::filesystem::path& path, bool& exists, std::string& error) {
  exists = false;
  // O_EXCL with O_CREAT also refuses a link at the path, dangling or not.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    exists = errno == EEXIST;
    error = std::strerror(errno);
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    error = std::strerror(errno);
    ::close(fd);
  }
  return file;
}

bool sync_file(std::FILE* file) { return std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0; }

std::filesystem::path host_path(const std::string& value) {
  std::string name = value;
  std::replace(name.begin(), name.end(), '\\', '/');
  return path_of(name);
}

std::optional<int> system_bits() { return std::nullopt; }

HostFile resolve_host_file(const std::string& value) {
  HostFile found;
  found.bare = value.find_first_of("/\\") == std::string::npos;
  std::error_code error;
  const std::filesystem::path path = std::filesystem::absolute(host_path(value), error);
  found.path = utf8_of(error ? host_path(value) : path);
  return found;
}

const char BARE_NAME_SEARCH[] = "the game's folder";

std::string where_in_current_folder(const std::string& name) {
  std::error_code error;
  const std::string folder = utf8_of(std::filesystem::current_path(error));
  return folder + (folder.ends_with('/') ? "" : "/") + host_path(name).filename().native();
}

std::optional<std::uintmax_t> key_file_limit() { return platform::PROFILE_FILE_LIMIT; }

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::uintmax_t limit) {
  // O_NONBLOCK: a FIFO put there is opened without waiting for a writer, and
  // refused below like anything else that is not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> contents;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) <= limit) {
    std::string bytes;
    char chunk[16384];
    for (;;) {
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got == 0) {
        contents = std::move(bytes);
        break;
      }
      // An error, or a file that grew past the limit since fstat.
      if (got < 0 || bytes.size() + static_cast<std::uintmax_t>(got) > limit) break;
      bytes.append(chunk, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return contents;
}

std::string program_path() {
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string("lumenport-panel");
}

const char CHANGE_FOLDER[] = "cd";

void hold_own_console() {}

const char TEMP_FOLDER[] = "the temporary folder ($TMPDIR, else /tmp)";
const char TEMP_ADVICE[] =
    "Make sure the temporary folder ($TMPDIR, else /tmp) exists, is writable and has free space; with no game "
    "running, delete $TMPDIR/lumenport-shmem/.";
const char ACCESS_DETAIL[] = "no permission to open the controller's device node (Access)";
const char ACCESS_ADVICE[] =
    "Give your user read and write access to the controller's device node (for example with a udev rule "
    "for 1CCF:2333), then replug the controller.";

// ---- the panel run again --------------------------------------------------------------

std::optional<int> run_panel(const PanelRun& run, const std::function<void(const std::string&)>& on_line,
                             std::string& error) {
  const std::string program = program_path();
  // posix_spawn takes its lists as char*: copies of our own to hand it.
  std::vector<std::string> texts{program};
  texts.insert(texts.end(), run.arguments.begin(), run.arguments.end());
  texts.insert(texts.end(), run.environment.begin(), run.environment.end());
  std::vector<char*> arguments;
  for (std::size_t i = 0; i <= run.arguments.size(); ++i) arguments.push_back(texts[i].data());
  arguments.push_back(nullptr);
  // This process's environment, with the run's names taking the place of ours.
  std::vector<std::string> names;
  for (const std::string& entry : run.environment) names.push_back(entry.substr(0, entry.find('=') + 1));
  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const bool replaced = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
      return std::strncmp(*entry, name.c_str(), name.size()) == 0;
    });
    if (!replaced) environment.push_back(*entry);
  }
  for (std::size_t i = run.arguments.size() + 1; i < texts.size(); ++i) environment.push_back(texts[i].data());
  environment.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  if (run.errors_too) posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  if (!run.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, run.folder.c_str());
  // Signals this panel ignores (SIGPIPE) or handles are the child's own again,
  // and none is blocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t child = 0;
  const int spawned =
      posix_spawn(&child, program.c_str(), &actions, &attributes, arguments.data(), environment.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    error = "cannot start " + program + ": " + std::strerror(spawned);
    return std::nullopt;
  }

  const auto deadline = std::chrono::steady_clock::now() + run.limit;
  std::string pending;
  bool late = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    pollfd readable{pipe_fds[0], POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char chunk[4096];
    const ssize_t got = ::read(pipe_fds[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // every writer has closed it: the child has ended
    pending.append(chunk, static_cast<std::size_t>(got));
    take_lines(pending, on_line);
  }
  ::close(pipe_fds[0]);
  if (late) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!pending.empty()) on_line(pending);
  if (late) {
    error = "it did not end within " + std::to_string(run.limit.count() / 1000) + " s and was stopped";
    return std::nullopt;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

std::string local_time() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(milliseconds));
  return text;
}

}  // namespace lumenport::panel::os

// The panel's OS pieces on POSIX systems.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <csignal>
#include <cstdlib>

#include "panel.hpp"

namespace lumenport::panel {

namespace {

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

}  // namespace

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

bool write_out(const std::string& text) { return write_descriptor(STDOUT_FILENO, text); }
bool write_error(const std::string& text) { return write_descriptor(STDERR_FILENO, text); }

std::string backing_file_path() { return shared_block::backing_file_path(shared_block::SHARED_INPUT_ID); }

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

void leave_terminal() {}

std::optional<TerminalSize> terminal_size() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return std::nullopt;
  return TerminalSize{size.ws_col, size.ws_row};
}

void begin_fine_timing() {}
void end_fine_timing() {}

}  // namespace lumenport::panel

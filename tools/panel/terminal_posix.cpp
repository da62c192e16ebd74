// The panel's OS pieces on POSIX systems.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "panel.hpp"

namespace lumenport::panel {

namespace {

volatile std::sig_atomic_t interrupt_flag = 0;

extern "C" void on_signal(int /*signal*/) { interrupt_flag = 1; }

}  // namespace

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

bool interrupted() { return interrupt_flag != 0; }

std::optional<std::string> enter_terminal() {
  if (::isatty(STDOUT_FILENO) == 0) return std::string("standard output is not a terminal");
  return std::nullopt;
}

void leave_terminal() {}

void begin_fine_timing() {}
void end_fine_timing() {}

}  // namespace lumenport::panel

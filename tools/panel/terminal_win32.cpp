// The panel's OS pieces on Windows.
#include <windows.h>

#include <algorithm>

#include "panel.hpp"
#include "platform.hpp"

namespace lumenport::panel {

namespace {

volatile LONG interrupt_flag = 0;
// Set once the console is back as it was, for the close handler to wait on.
volatile LONG restored = 0;
HANDLE console_output = INVALID_HANDLE_VALUE;
DWORD saved_mode = 0;
bool mode_saved = false;

BOOL WINAPI on_console_event(DWORD event) {
  InterlockedExchange(&interrupt_flag, 1);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // The process ends when this returns: give the main loop a moment to
    // restore the console first.
    for (int i = 0; i < 50 && InterlockedCompareExchange(&restored, 0, 0) == 0; ++i) Sleep(10);
  }
  return TRUE;
}

std::wstring wide_backing_file_path() {
  std::string path = shared_block::backing_file_path(shared_block::SHARED_INPUT_ID);
  int size = MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(), size);
  return wide;
}

bool write_all(std::int64_t (*write)(const char*, std::size_t, platform::Wait), const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    std::int64_t taken = write(text.data() + done, text.size() - done, platform::Wait::AsNeeded);
    if (taken <= 0) return false;
    done += static_cast<std::size_t>(taken);
  }
  return true;
}

}  // namespace

bool write_out(const std::string& text) { return write_all(platform::write_standard_output, text); }
bool write_error(const std::string& text) { return write_all(platform::write_standard_error, text); }

std::string backing_file_path() { return shared_block::backing_file_path(shared_block::SHARED_INPUT_ID); }

std::optional<FileIdentity> backing_file_identity() {
  // No access rights: this handle neither reads the file nor keeps others out.
  HANDLE file = CreateFileW(wide_backing_file_path().c_str(), 0,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION information{};
  BOOL ok = GetFileInformationByHandle(file, &information);
  CloseHandle(file);
  if (!ok) return std::nullopt;
  return FileIdentity{information.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
}

void install_interrupt_handlers() { SetConsoleCtrlHandler(on_console_event, TRUE); }

bool interrupted() { return InterlockedCompareExchange(&interrupt_flag, 0, 0) != 0; }

std::optional<std::string> prepare_standard_output() {
  // Without a handle the library's writer takes everything and shows nothing.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return std::string("standard output is closed");
  return std::nullopt;
}

// A file with a mapped view cannot be cut short (SetEndOfFile fails with
// ERROR_USER_MAPPED_FILE), so every load finds the block's bytes.
std::optional<Bytes> read_block(const shared_block::SharedInputHandle& block) { return sample(block); }

std::optional<std::string> enter_terminal() {
  console_output = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (console_output == INVALID_HANDLE_VALUE || console_output == nullptr || !GetConsoleMode(console_output, &mode)) {
    return std::string("standard output is not a console");
  }
  saved_mode = mode;
  mode_saved = true;
  if (!SetConsoleMode(console_output, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
    mode_saved = false;
    return std::string("this console does not take virtual-terminal sequences");
  }
  return std::nullopt;
}

void leave_terminal() {
  if (mode_saved) SetConsoleMode(console_output, saved_mode);
  mode_saved = false;
  InterlockedExchange(&restored, 1);
}

std::optional<TerminalSize> terminal_size() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return std::nullopt;
  // What the window shows of the buffer: a row cut to it is seen whole.
  int columns = std::min<int>(info.srWindow.Right - info.srWindow.Left + 1, info.dwSize.X);
  int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
  if (columns <= 0 || rows <= 0) return std::nullopt;
  return TerminalSize{columns, rows};
}

void begin_fine_timing() { timeBeginPeriod(1); }
void end_fine_timing() { timeEndPeriod(1); }

}  // namespace lumenport::panel

// The panel's OS pieces on Windows.
#include <windows.h>

#include "panel.hpp"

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

std::wstring temporary_directory() {
  // The facility's own rule: GetTempPath2W where it exists, else GetTempPathW.
  using GetTempPath2WFn = DWORD(WINAPI*)(DWORD, LPWSTR);
  static const auto get_temp_path2 = reinterpret_cast<GetTempPath2WFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
  wchar_t buffer[MAX_PATH + 2];
  DWORD length = get_temp_path2 != nullptr ? get_temp_path2(MAX_PATH + 1, buffer)
                                           : GetTempPathW(MAX_PATH + 1, buffer);
  if (length == 0 || length > MAX_PATH + 1) return std::wstring();
  return std::wstring(buffer, length);
}

std::wstring wide_backing_file_path() {
  std::wstring path = temporary_directory();
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
  for (const char* part : {shared_block::FACILITY_DIRECTORY, "\\", shared_block::SHARED_INPUT_ID}) {
    for (const char* c = part; *c != '\0'; ++c) path += static_cast<wchar_t>(*c);
  }
  return path;
}

}  // namespace

std::string backing_file_path() {
  std::wstring wide = wide_backing_file_path();
  int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string path(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), path.data(), size, nullptr, nullptr);
  }
  return path;
}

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

void begin_fine_timing() { timeBeginPeriod(1); }
void end_fine_timing() { timeEndPeriod(1); }

}  // namespace lumenport::panel

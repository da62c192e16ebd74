// The panel's OS pieces on Windows.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <optional>
#include <utility>
#include <vector>

#include "lumenport_version.hpp"
#include "os.hpp"
#include "platform.hpp"
#include "utf8.hpp"

namespace lumenport::panel::os {

namespace {

volatile LONG interrupt_flag = 0;
// Set once the console is back as it was, for the close handler to wait on.
volatile LONG restored = 0;
HANDLE console_output = INVALID_HANDLE_VALUE;
DWORD saved_mode = 0;
bool mode_saved = false;
HANDLE keys = INVALID_HANDLE_VALUE;
DWORD saved_key_mode = 0;
bool keys_saved = false;
// While the library's standard output goes into the pipe: the standard output
// as it was, which the panel keeps writing to.
bool captured = false;
HANDLE terminal = INVALID_HANDLE_VALUE;
HANDLE pipe_read = INVALID_HANDLE_VALUE;
HANDLE pipe_write = INVALID_HANDLE_VALUE;
// The live view's console screen buffer while it is shown, and the one it
// took the place of.
HANDLE view_screen = INVALID_HANDLE_VALUE;
HANDLE user_screen = INVALID_HANDLE_VALUE;

std::wstring wide(const std::string& text) {
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
  return result;
}

std::string narrow(const std::wstring& text) { return utf8_from_utf16(text); }

BOOL WINAPI on_console_event(DWORD event) {
  InterlockedExchange(&interrupt_flag, 1);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // The process ends when this returns: give the main loop a moment to
    // restore the console first.
    for (int i = 0; i < 50 && InterlockedCompareExchange(&restored, 0, 0) == 0; ++i) Sleep(10);
  }
  return TRUE;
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

// Hands `write` what is left of `units` until all are taken; false when a write
// fails or takes nothing.
template <class Unit, class Write>
bool write_units(const Unit* units, std::size_t size, Write write) {
  std::size_t done = 0;
  while (done < size) {
    DWORD written = 0;
    if (!write(units + done, static_cast<DWORD>(size - done), &written) || written == 0) return false;
    done += written;
  }
  return true;
}

// The library's writer cannot be given a handle: it looks up the standard output
// for every write, which is the pipe while captured.
bool write_handle(HANDLE out, const std::string& text) {
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode)) {
    const std::wstring text16 = wide(text);
    return write_units(text16.data(), text16.size(), [out](const wchar_t* units, DWORD size, DWORD* written) {
      return WriteConsoleW(out, units, size, written, nullptr) != 0;
    });
  }
  return write_units(text.data(), text.size(), [out](const char* bytes, DWORD size, DWORD* written) {
    return WriteFile(out, bytes, size, written, nullptr) != 0;
  });
}

HANDLE terminal_or_standard_output() { return captured ? terminal : GetStdHandle(STD_OUTPUT_HANDLE); }

}  // namespace

bool write_out(const std::string& text) {
  return captured ? write_handle(terminal, text) : write_all(platform::write_standard_output, text);
}
bool write_error(const std::string& text) { return write_all(platform::write_standard_error, text); }

std::optional<FileIdentity> backing_file_identity() {
  // No access rights: this handle neither reads the file nor keeps others out.
  HANDLE file = CreateFileW(wide(backing_file_path()).c_str(), 0,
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
  // The views draw through the console's own calls (draw_screen), which need
  // no virtual-terminal processing: a console without it (Windows 7's) shows
  // them as well.
  saved_mode = mode;
  mode_saved = true;
  return std::nullopt;
}

void enter_keys() {
  keys = GetStdHandle(STD_INPUT_HANDLE);
  if (keys == nullptr || keys == INVALID_HANDLE_VALUE || !GetConsoleMode(keys, &saved_key_mode)) return;
  keys_saved = true;
  // Ctrl+C stays a console event (ENABLE_PROCESSED_INPUT); no echo, no lines.
  SetConsoleMode(keys, ENABLE_PROCESSED_INPUT);
}

char read_key() {
  if (!keys_saved) return 0;
  for (;;) {
    DWORD waiting = 0;
    if (!GetNumberOfConsoleInputEvents(keys, &waiting) || waiting == 0) return 0;
    INPUT_RECORD record{};
    DWORD got = 0;
    if (!ReadConsoleInputW(keys, &record, 1, &got) || got == 0) return 0;
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) {
      wchar_t key = record.Event.KeyEvent.uChar.UnicodeChar;
      if (key > 0 && key < 128) return static_cast<char>(key);
    }
  }
}

void leave_terminal() {
  if (keys_saved) SetConsoleMode(keys, saved_key_mode);
  keys_saved = false;
  if (mode_saved) SetConsoleMode(console_output, saved_mode);
  mode_saved = false;
  InterlockedExchange(&restored, 1);
}

namespace {

HANDLE screen_or_standard_output() {
  return view_screen != INVALID_HANDLE_VALUE ? view_screen : terminal_or_standard_output();
}

// What the window shows of the buffer: a row cut to it is seen whole.
std::optional<TerminalSize> window_size(const CONSOLE_SCREEN_BUFFER_INFO& info) {
  int columns = std::min<int>(info.srWindow.Right - info.srWindow.Left + 1, info.dwSize.X);
  int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
  if (columns <= 0 || rows <= 0) return std::nullopt;
  return TerminalSize{columns, rows};
}

}  // namespace

std::optional<TerminalSize> terminal_size() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(screen_or_standard_output(), &info)) return std::nullopt;
  return window_size(info);
}

bool enter_screen() {
  const HANDLE user = terminal_or_standard_output();
  const HANDLE view = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
  // Without a buffer of its own the view draws on the user's.
  if (view == INVALID_HANDLE_VALUE) return true;
  const CONSOLE_CURSOR_INFO hidden{1, FALSE};
  SetConsoleCursorInfo(view, &hidden);
  if (!SetConsoleActiveScreenBuffer(view)) {
    CloseHandle(view);
    return true;
  }
  user_screen = user;
  view_screen = view;
  return true;
}

bool draw_screen(const ScreenUpdate& update) {
  const HANDLE out = screen_or_standard_output();
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(out, &info)) return write_out(vt_text(update));
  const std::optional<TerminalSize> size = window_size(info);
  if (!size) return true;
  // Each line of the window blanked in the buffer's own colours; the text
  // written over it neither moves the cursor nor is read for control
  // characters, so nothing scrolls.
  bool ok = true;
  auto clear_line = [&](int row) {
    const COORD at{info.srWindow.Left, static_cast<SHORT>(info.srWindow.Top + row)};
    DWORD done = 0;
    ok = FillConsoleOutputCharacterW(out, L' ', static_cast<DWORD>(size->columns), at, &done) && ok;
    ok = FillConsoleOutputAttribute(out, info.wAttributes, static_cast<DWORD>(size->columns), at, &done) && ok;
  };
  if (update.clear_all) {
    for (int row = 0; row < size->rows; ++row) clear_line(row);
  }
  for (const ScreenUpdate::Row& row : update.rows) {
    if (row.index >= size->rows) continue;
    clear_line(row.index);
    const std::wstring text = wide(row.text);
    const COORD at{info.srWindow.Left, static_cast<SHORT>(info.srWindow.Top + row.index)};
    DWORD done = 0;
    if (!text.empty()) {
      ok = WriteConsoleOutputCharacterW(out, text.data(), static_cast<DWORD>(text.size()), at, &done) && ok;
    }
  }
  if (update.clear_from) {
    for (int row = *update.clear_from; row < size->rows; ++row) clear_line(row);
  }
  return ok;
}

void leave_screen() {
  if (view_screen == INVALID_HANDLE_VALUE) return;
  // A console that draws on a Unix terminal (Wine's) shows its own buffer
  // then, not what the terminal held before: the view is blanked first, so
  // that it does not stay behind.
  ScreenUpdate blank;
  blank.clear_all = true;
  draw_screen(blank);
  SetConsoleActiveScreenBuffer(user_screen);
  CloseHandle(view_screen);
  view_screen = INVALID_HANDLE_VALUE;
}

std::string default_library_path() {
  wchar_t path[MAX_PATH * 2];
  DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(sizeof path / sizeof path[0]));
  std::wstring self(path, length);
  std::size_t slash = self.find_last_of(L"\\/");
  std::wstring folder = slash == std::wstring::npos ? L"." : self.substr(0, slash);
  return narrow(folder) + "\\" LUMENPORT_DLL_NAME;
}

std::optional<std::string> windows_version() {
  // RtlGetVersion fills an OSVERSIONINFOW and returns STATUS_SUCCESS (0).
  using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto get = ntdll != nullptr ? reinterpret_cast<GetVersion>(
                                    reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                              : nullptr;
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (get == nullptr || get(&info) != 0) return std::nullopt;
  return std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
         std::to_string(info.dwBuildNumber);
}

void* load_library(const std::string& path, std::string& error) {
  HMODULE library = LoadLibraryW(wide(path).c_str());
  if (library == nullptr) {
    const DWORD code = GetLastError();
    error = "LoadLibrary failed, os error " + std::to_string(code);
    if (code == ERROR_BAD_EXE_FORMAT && system_bits() == 32) {
      // No 64-bit program starts here either: the 64-bit panel is no way out.
      error += ": the DLL is not one for this Windows: this Windows is 32-bit: it cannot load a 64-bit DLL; "
               "use lumenport.dll (with lumenport-panel.exe)";
    } else if (code == ERROR_BAD_EXE_FORMAT) {
      error += ": the DLL is of the other bitness (32-bit against 64-bit); use the other panel, "
               "lumenport-panel.exe for lumenport.dll, lumenport-panel_x64.exe for lumenport_x64.dll";
    } else if (code == ERROR_MOD_NOT_FOUND) {
      error += ": the file is not there, or a DLL it needs is missing";
    }
  }
  return reinterpret_cast<void*>(library);
}

void* find_export(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

std::optional<std::string> capture_library_output() {
  // The library looks up the standard output handle for every write.
  if (!CreatePipe(&pipe_read, &pipe_write, nullptr, 1 << 16)) return std::string("cannot make a pipe");
  terminal = GetStdHandle(STD_OUTPUT_HANDLE);
  captured = true;
  if (!SetStdHandle(STD_OUTPUT_HANDLE, pipe_write)) return std::string("cannot redirect standard output");
  return std::nullopt;
}

std::string take_library_output() {
  std::string taken;
  if (pipe_read == INVALID_HANDLE_VALUE) return taken;
  for (;;) {
    DWORD waiting = 0;
    if (!PeekNamedPipe(pipe_read, nullptr, 0, nullptr, &waiting, nullptr) || waiting == 0) break;
    char chunk[4096];
    DWORD got = 0;
    if (!ReadFile(pipe_read, chunk, waiting < sizeof chunk ? waiting : sizeof chunk, &got, nullptr) || got == 0) break;
    taken.append(chunk, got);
  }
  return taken;
}

void end_capture() {
  if (terminal != INVALID_HANDLE_VALUE) SetStdHandle(STD_OUTPUT_HANDLE, terminal);
}

std::optional<int> system_bits() {
  // IsWow64Process2 (Windows 10 1511 and later) sees through the emulation of
  // an x86 or x64 process on ARM64, which GetNativeSystemInfo reports as the
  // process's own machine. Looked up at run time: Windows 7 lacks it.
  using Wow64Process2 = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
  constexpr USHORT MACHINE_I386 = 0x014C, MACHINE_AMD64 = 0x8664, MACHINE_ARM64 = 0xAA64;
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto wow64_process2 = kernel != nullptr ? reinterpret_cast<Wow64Process2>(reinterpret_cast<void*>(
                                                GetProcAddress(kernel, "IsWow64Process2")))
                                          : nullptr;
  USHORT process = 0, native = 0;
  if (wow64_process2 != nullptr && wow64_process2(GetCurrentProcess(), &process, &native)) {
    if (native == MACHINE_I386) return 32;
    if (native == MACHINE_AMD64 || native == MACHINE_ARM64) return 64;
  }
  constexpr WORD ARCHITECTURE_INTEL = 0, ARCHITECTURE_IA64 = 6, ARCHITECTURE_AMD64 = 9, ARCHITECTURE_ARM64 = 12;
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case ARCHITECTURE_INTEL: return 32;
    case ARCHITECTURE_IA64:
    case ARCHITECTURE_AMD64:
    case ARCHITECTURE_ARM64: return 64;
    default: return std::nullopt;
  }
}

namespace {

// GetFullPathNameW of `path`; the path as it is when the call fails.
std::wstring full_path(const std::wstring& path) {
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::wstring whole(size, L'\0');
  const DWORD got = GetFullPathNameW(path.c_str(), size, whole.data(), nullptr);
  if (got == 0 || got >= size) return path;
  whole.resize(got);
  return whole;
}

// A folder the system names through a call that fills a buffer of MAX_PATH.
template <class Call>
std::wstring system_folder(Call call) {
  wchar_t folder[MAX_PATH + 1];
  const UINT got = call(folder, MAX_PATH + 1);
  return got > 0 && got <= MAX_PATH ? std::wstring(folder, got) : std::wstring();
}

}  // namespace

HostFile resolve_host_file(const std::string& value) {
  HostFile found;
  std::wstring name = wide(value);
  const std::size_t slash = name.find_last_of(L"\\/");
  const std::wstring last = slash == std::wstring::npos ? name : name.substr(slash + 1);
  if (!last.empty() && last.find(L'.') == std::wstring::npos) name += L".dll";
  found.bare = name.find_first_of(L"\\/:") == std::wstring::npos;
  if (!found.bare) {
    found.path = narrow(full_path(name));
    return found;
  }
  // The loader's search for a bare name: the program's folder (the game's,
  // which --check runs in), the system folder, the Windows folder, then PATH.
  std::vector<std::wstring> folders{full_path(L"."), system_folder(GetSystemDirectoryW),
                                    system_folder(GetWindowsDirectoryW)};
  std::wstring path_variable(32767, L'\0');
  const DWORD path_length = GetEnvironmentVariableW(L"PATH", path_variable.data(), 32767);
  path_variable.resize(path_length < 32767 ? path_length : 0);
  for (std::size_t at = 0; at <= path_variable.size();) {
    std::size_t end = std::min(path_variable.find(L';', at), path_variable.size());
    std::wstring folder = path_variable.substr(at, end - at);
    if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"') folder = folder.substr(1, folder.size() - 2);
    if (!folder.empty()) folders.push_back(folder);
    at = end + 1;
  }
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (folders[i].empty()) continue;
    const std::wstring candidate = full_path(folders[i] + L"\\" + name);
    if (GetFileAttributesW(candidate.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    found.path = narrow(candidate);
    found.elsewhere = i != 0;
    return found;
  }
  found.path = narrow(full_path(name));
  return found;
}

const char BARE_NAME_SEARCH[] = "the game's folder first, then the system's folder, the Windows folder and PATH";

std::string utf8_of(const std::filesystem::path& path) { return utf8_from_utf16(path.native()); }

std::filesystem::path path_of(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::filesystem::path host_path(const std::string& value) { return path_of(value); }

std::filesystem::path argument_path(const char* argument) {
  const int length = MultiByteToWideChar(CP_ACP, 0, argument, -1, nullptr, 0);
  std::wstring text(static_cast<std::size_t>(length > 0 ? length : 1), L'\0');
  if (length > 0) MultiByteToWideChar(CP_ACP, 0, argument, -1, text.data(), length);
  text.resize(std::wcslen(text.c_str()));
  return std::filesystem::path(text);
}

std::FILE* create_new_file(const std::filesystem::path& path, bool& exists, std::string& error) {
  exists = false;
  // _O_EXCL: CREATE_NEW, which also refuses a link at the path.
  const int fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) {
    exists = errno == EEXIST;
    error = std::strerror(errno);
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, "wb");
  if (file == nullptr) {
    error = std::strerror(errno);
    _close(fd);
  }
  return file;
}

bool sync_file(std::FILE* file) { return std::fflush(file) == 0 && _commit(_fileno(file)) == 0; }

std::string where_in_current_folder(const std::string& name) {
  std::error_code error;
  return name + " in " + utf8_of(std::filesystem::current_path(error));
}

std::optional<std::uintmax_t> key_file_limit() { return std::nullopt; }

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::uintmax_t limit) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::string> contents;
  LARGE_INTEGER size{};
  // A file on a disk: a pipe or a device never gets to the read.
  if (GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &size) && size.QuadPart >= 0 &&
      static_cast<std::uintmax_t>(size.QuadPart) <= limit) {
    std::string bytes;
    char chunk[16384];
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(file, chunk, sizeof chunk, &got, nullptr)) break;
      if (got == 0) {
        contents = std::move(bytes);
        break;
      }
      if (bytes.size() + got > limit) break;  // grown past the limit since it was measured
      bytes.append(chunk, got);
    }
  }
  CloseHandle(file);
  return contents;
}

std::string program_path() {
  wchar_t path[MAX_PATH * 2];
  const DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(sizeof path / sizeof path[0]));
  return length > 0 ? narrow(std::wstring(path, length)) : std::string("lumenport-panel.exe");
}

const char CHANGE_FOLDER[] = "cd /d";

void hold_own_console() {
  DWORD processes[2];
  if (GetConsoleProcessList(processes, 2) != 1) return;
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(input, &mode) || !GetConsoleMode(output, &mode)) return;
  write_handle(output, "\nPress Enter to close this window.\n");
  // Only a key pressed from now on: not one typed into the live view.
  FlushConsoleInputBuffer(input);
  SetConsoleMode(input, ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT);
  // A line read is Enter; a failed or empty read is the end of input (or Ctrl+C).
  wchar_t line[256];
  DWORD read = 0;
  ReadConsoleW(input, line, static_cast<DWORD>(sizeof line / sizeof line[0]), &read, nullptr);
}

const char TEMP_FOLDER[] = "the temporary folder (%TEMP%)";
const char TEMP_ADVICE[] =
    "Make sure the temporary folder (%TEMP%) exists, is writable and has free space; allow the game in your "
    "antivirus; with no game running, delete %TEMP%\\lumenport-shmem\\.";
const char ACCESS_DETAIL[] =
    "Windows refused access to the controller (Access): another program has it open, or its driver is broken";
const char ACCESS_ADVICE[] =
    "Close other programs that use the controller; reinstall the WinUSB driver (see \"The controller's driver\" "
    "in the user's guide); replug the controller.";

// ---- the panel run again --------------------------------------------------------------

namespace {

// One argument for a command line as the C runtime's parser (and
// CommandLineToArgvW) takes it apart again: in quotes when it holds a blank or a
// quote or is empty, a quote escaped, and backslashes doubled where a quote
// follows them.
std::wstring command_line_argument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < argument.size() && argument[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == argument.size()) {
      quoted.append(backslashes * 2, L'\\');
      break;
    }
    if (argument[i] == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    quoted.push_back(argument[i]);
  }
  quoted.push_back(L'"');
  return quoted;
}

// An environment variable's value, to put back; null when it was not set.
std::optional<std::wstring> environment_value(const std::wstring& name) {
  const DWORD size = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(name.c_str(), value.data(), size);
  value.resize(length < size ? length : 0);
  return value;
}

}  // namespace

std::optional<int> run_panel(const PanelRun& run, const std::function<void(const std::string&)>& on_line,
                             std::string& error) {
  const std::wstring program = wide(program_path());
  std::wstring command_line = command_line_argument(program);
  for (const std::string& argument : run.arguments) command_line += L" " + command_line_argument(wide(argument));

  // The child takes this process's environment as it is when it starts: the
  // run's names are set for that moment and put back right after. The panel
  // runs no other thread then that could read them.
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved;
  for (const std::string& entry : run.environment) {
    const std::size_t equals = entry.find('=');
    const std::wstring name = wide(entry.substr(0, equals));
    saved.emplace_back(name, environment_value(name));
    SetEnvironmentVariableW(name.c_str(), wide(equals == std::string::npos ? "" : entry.substr(equals + 1)).c_str());
  }

  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  HANDLE read_end = INVALID_HANDLE_VALUE, write_end = INVALID_HANDLE_VALUE;
  HANDLE null_input = INVALID_HANDLE_VALUE;
  PROCESS_INFORMATION process{};
  bool started = false;
  if (!CreatePipe(&read_end, &write_end, &inherited, 1 << 16)) {
    error = "cannot make a pipe (os error " + std::to_string(GetLastError()) + ")";
  } else {
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    null_input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING,
                             0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_input;
    startup.hStdOutput = write_end;
    startup.hStdError = run.errors_too ? write_end : GetStdHandle(STD_ERROR_HANDLE);
    const std::wstring folder = run.folder.native();
    started = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             folder.empty() ? nullptr : folder.c_str(), &startup, &process) != 0;
    if (!started) error = "cannot start " + program_path() + " (os error " + std::to_string(GetLastError()) + ")";
    CloseHandle(write_end);
    if (null_input != INVALID_HANDLE_VALUE) CloseHandle(null_input);
  }
  for (const auto& [name, value] : saved) SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
  if (!started) {
    if (read_end != INVALID_HANDLE_VALUE) CloseHandle(read_end);
    return std::nullopt;
  }
  CloseHandle(process.hThread);

  // The pipe is read as its bytes come, and the child's end is watched between
  // reads: once it has ended, what it left in the pipe is read to the end.
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(run.limit.count());
  std::string pending;
  bool late = false;
  for (bool ended = false;;) {
    DWORD waiting = 0;
    if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &waiting, nullptr)) break;  // closed: the child has ended
    if (waiting > 0) {
      char chunk[4096];
      DWORD got = 0;
      if (!ReadFile(read_end, chunk, waiting < sizeof chunk ? waiting : sizeof chunk, &got, nullptr) || got == 0) break;
      pending.append(chunk, got);
      take_lines(pending, on_line);
      continue;
    }
    if (ended) break;
    if (GetTickCount64() >= deadline) {
      late = true;
      break;
    }
    ended = WaitForSingleObject(process.hProcess, 20) == WAIT_OBJECT_0;
  }
  CloseHandle(read_end);
  if (late) {
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  if (!pending.empty()) on_line(pending);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  if (late) {
    error = "it did not end within " + std::to_string(run.limit.count() / 1000) + " s and was stopped";
    return std::nullopt;
  }
  return static_cast<int>(code);
}

std::string local_time() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", now.wYear, now.wMonth, now.wDay, now.wHour,
                now.wMinute, now.wSecond, now.wMilliseconds);
  return text;
}

}  // namespace lumenport::panel::os

// The OS pieces of `lumenport-panel --host` on Windows.
#include <windows.h>

#include <algorithm>

#include "host_os.hpp"
#include "lumenport_version.hpp"

namespace lumenport::panel::host_os {

namespace {

HANDLE terminal = INVALID_HANDLE_VALUE;  // standard output as it was
HANDLE pipe_read = INVALID_HANDLE_VALUE;
// Not closed by end_capture: during the capture the process's standard output handle is this very
// handle.
HANDLE pipe_write = INVALID_HANDLE_VALUE;
HANDLE keys = INVALID_HANDLE_VALUE;
DWORD saved_key_mode = 0;
bool keys_saved = false;

std::wstring wide(const std::string& text) {
  // The first call only measures, in UTF-16 units, and the second converts. The length is passed
  // in, so no terminating zero is counted; empty or failed input gives size 0 and an empty result.
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
  return result;
}

std::string narrow(const std::wstring& text) {
  // Measures, then converts, as wide() does the other way: a single "é" is one unit there and two
  // bytes here.
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size, nullptr, nullptr);
  }
  return result;
}

}  // namespace

std::string default_library_path() {
  wchar_t path[MAX_PATH * 2];
  // The buffer size is counted in characters, not bytes. A failure returns 0, which leaves the
  // path empty and the folder ".".
  DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(sizeof path / sizeof path[0]));
  std::wstring self(path, length);
  std::size_t slash = self.find_last_of(L"\\/");
  std::wstring folder = slash == std::wstring::npos ? L"." : self.substr(0, slash);
  return narrow(folder) + "\\" LUMENPORT_DLL_NAME;
}

void* load_library(const std::string& path, std::string& error) {
  HMODULE library = LoadLibraryW(wide(path).c_str());
  if (library == nullptr) error = "LoadLibrary failed, os error " + std::to_string(GetLastError());
  return reinterpret_cast<void*>(library);
}

void* find_export(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

std::optional<std::string> capture_library_output() {
  // The library looks up the standard output handle for every write.
  if (!CreatePipe(&pipe_read, &pipe_write, nullptr, 1 << 16)) return std::string("cannot make a pipe");
  // Fetched before SetStdHandle replaces it, since end_capture and write_terminal need the old
  // handle. The swap reaches only code that asks for the handle afterwards.
  terminal = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!SetStdHandle(STD_OUTPUT_HANDLE, pipe_write)) return std::string("cannot redirect standard output");
  return std::nullopt;
}

std::string take_library_output() {
  std::string taken;
  if (pipe_read == INVALID_HANDLE_VALUE) return taken;
  for (;;) {
    DWORD waiting = 0;
    // ReadFile would wait on an empty pipe, so the bytes waiting are counted first.
    if (!PeekNamedPipe(pipe_read, nullptr, 0, nullptr, &waiting, nullptr) || waiting == 0) break;
    char chunk[4096];
    DWORD got = 0;
    // Asks for no more than is waiting: 5000 bytes come as 4096, then 904, and the next peek ends
    // the loop.
    if (!ReadFile(pipe_read, chunk, waiting < sizeof chunk ? waiting : sizeof chunk, &got, nullptr) || got == 0) break;
    taken.append(chunk, got);
  }
  return taken;
}

void end_capture() {
  // The terminal handle is kept, so write_terminal goes on using it; without a capture there is
  // nothing to put back.
  if (terminal != INVALID_HANDLE_VALUE) SetStdHandle(STD_OUTPUT_HANDLE, terminal);
}

bool write_terminal(const std::string& text) {
  HANDLE out = terminal != INVALID_HANDLE_VALUE ? terminal : GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  // Succeeds only for a console, which gets UTF-16 so that the text does not depend on its code
  // page. A file or a pipe gets the UTF-8 bytes unchanged below.
  if (GetConsoleMode(out, &mode)) {
    std::wstring text16 = wide(text);
    std::size_t done = 0;
    while (done < text16.size()) {
      DWORD written = 0;
      // One call may take only part of the text. A successful call that wrote nothing counts as a
      // failure, or the loop would never end.
      if (!WriteConsoleW(out, text16.data() + done, static_cast<DWORD>(text16.size() - done), &written, nullptr) ||
          written == 0) {
        return false;
      }
      done += written;
    }
    return true;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    if (!WriteFile(out, text.data() + done, static_cast<DWORD>(text.size() - done), &written, nullptr) ||
        written == 0) {
      return false;
    }
    done += written;
  }
  return true;
}

std::optional<TerminalSize> terminal_size() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  HANDLE out = terminal != INVALID_HANDLE_VALUE ? terminal : GetStdHandle(STD_OUTPUT_HANDLE);
  if (!GetConsoleScreenBufferInfo(out, &info)) return std::nullopt;
  // What the window shows of the buffer: a row cut to it is seen whole.
  int columns = std::min<int>(info.srWindow.Right - info.srWindow.Left + 1, info.dwSize.X);
  // The window's edges are inclusive: top 0 and bottom 29 make 30 rows.
  int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
  if (columns <= 0 || rows <= 0) return std::nullopt;
  return TerminalSize{columns, rows};
}

void enter_keys() {
  keys = GetStdHandle(STD_INPUT_HANDLE);
  // GetConsoleMode fails when standard input is a file or a pipe; keys_saved then stays false and
  // read_key returns 0.
  if (keys == nullptr || keys == INVALID_HANDLE_VALUE || !GetConsoleMode(keys, &saved_key_mode)) return;
  keys_saved = true;
  // Ctrl+C stays a console event (ENABLE_PROCESSED_INPUT); no echo, no lines.
  SetConsoleMode(keys, ENABLE_PROCESSED_INPUT);
}

char read_key() {
  if (!keys_saved) return 0;
  // Key releases, mouse and window events share the queue with key presses, so the loop discards
  // records until a usable key turns up or the queue is empty.
  for (;;) {
    DWORD waiting = 0;
    // ReadConsoleInputW waits on an empty queue, hence the count first.
    if (!GetNumberOfConsoleInputEvents(keys, &waiting) || waiting == 0) return 0;
    INPUT_RECORD record{};
    DWORD got = 0;
    if (!ReadConsoleInputW(keys, &record, 1, &got) || got == 0) return 0;
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) {
      wchar_t key = record.Event.KeyEvent.uChar.UnicodeChar;
      // Shift or an arrow key carries character 0, and a character beyond ASCII does not fit the
      // result; both are skipped.
      if (key > 0 && key < 128) return static_cast<char>(key);
    }
  }
}

void leave_keys() {
  // Clearing the flag below makes a second call do nothing.
  if (keys_saved) SetConsoleMode(keys, saved_key_mode);
  keys_saved = false;
}

}  // namespace lumenport::panel::host_os

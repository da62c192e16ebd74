// The OS pieces of `lumenport-panel --host`: loading the library with the
// system's loader, taking the library's standard output aside, and reading keys
// from the terminal. host_posix.cpp / host_win32.cpp.
#pragma once

#include <optional>
#include <string>

#include "panel.hpp"

namespace lumenport::panel::host_os {

// `lumenport.dll` (`lumenport_x64.dll` in the 64-bit build, natively
// `liblumenport.so`) in the folder of the running program.
std::string default_library_path();

// Loads the library as a host does (LoadLibrary / dlopen); null with `error` set
// when the loader refuses. The library is never unloaded.
void* load_library(const std::string& path, std::string& error);
void* find_export(void* library, const char* name);

// From now on the process's standard output (where the library writes its log
// lines) goes into a pipe that take_library_output() drains; write_terminal()
// writes to the standard output as it was. Returns an error text on failure.
std::optional<std::string> capture_library_output();
// What the library wrote since the last call; never blocks.
std::string take_library_output();
// Standard output back as it was (the library's later lines go there directly).
void end_capture();
// Writes all the bytes to the standard output as it was before the capture.
bool write_terminal(const std::string& text);
// The size of the terminal on that standard output; null when it has none.
std::optional<TerminalSize> terminal_size();

// Key presses from the terminal without echo or line editing; Ctrl+C still
// interrupts. read_key() returns the next key's character, or 0 when none waits.
void enter_keys();
char read_key();
void leave_keys();

}  // namespace lumenport::panel::host_os

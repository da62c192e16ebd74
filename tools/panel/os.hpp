// The panel's OS pieces, all of them: the block's backing file, interrupts,
// the terminal and its keys, standard output, paths and the words --check uses
// for the system, and for --host the library loaded by the system's loader
// with its standard output taken aside.
// os_posix.cpp / os_win32.cpp; the build picks one.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "panel.hpp"
#include "shared_input.hpp"
#include "text.hpp"

namespace lumenport::panel::os {

// ---- the block's backing file -------------------------------------------------

// Identifies the file behind a path (device and inode, or volume and file index)
// so that a backing file that was replaced by a new one can be told apart.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Null when the backing file does not exist (never created, or retired).
std::optional<FileIdentity> backing_file_identity();

// sample() of a block whose storage may go away under the view: null when the
// backing file no longer holds the whole block. Natively a file that was cut
// short (truncated) is caught both when the load meets the cut (SIGBUS, caught
// around the load) and when it does not (the file's size, checked after the
// load). On Windows a mapped file cannot be cut short.
std::optional<Bytes> read_block(const shared_block::SharedInputHandle& block);

// ---- interrupts -------------------------------------------------------------------

// Installs the handlers for Ctrl+C (and, natively, SIGTERM and SIGHUP; on
// Windows the console's close and break events). They only raise a flag.
void install_interrupt_handlers();
bool interrupted();

// ---- the terminal -----------------------------------------------------------------

// Sets up standard output for a live view. Returns an error text when standard
// output is no terminal (on Windows: no console).
std::optional<std::string> enter_terminal();
// Key presses from the terminal without echo or line editing; Ctrl+C still
// interrupts. read_key() returns the next key's character, or 0 when none waits.
void enter_keys();
char read_key();
// Puts the terminal back as enter_terminal and enter_keys found it.
void leave_terminal();
// The size of the terminal on standard output (as it was before
// capture_library_output) now, or of the live view's screen while it is
// shown; null when it has none.
std::optional<TerminalSize> terminal_size();

// The live view's screen, after enter_terminal: enter_screen shows a screen of
// its own with the cursor hidden, so that the user's screen stays as it was
// (natively the terminal's alternate screen; on Windows a console screen
// buffer of its own); draw_screen makes a Screen's changes on it; leave_screen
// shows the user's screen again. Natively they write VT text. On Windows they
// use the console's own calls, which every console takes as they are meant:
// Wine's, which hands the screen on to a Unix terminal, keeps escape
// sequences as characters of its screen, so VT text would be drawn by chance
// at best; a console that cannot make a second buffer has the view drawn on
// the user's. false when the output takes nothing.
bool enter_screen();
bool draw_screen(const ScreenUpdate& update);
void leave_screen();

// ---- standard output and standard error -------------------------------------------

// Writes all the bytes to standard output (as it was before
// capture_library_output; write_error: standard error); false when it cannot.
// Natively an interrupt (Ctrl+C, SIGTERM) ends a write that waits for an output
// that takes nothing (a full pipe nobody reads): it fails then, and once the
// interrupt has come, a write waits at most a moment for room.
bool write_out(const std::string& text);
bool write_error(const std::string& text);

// Checks that standard output can take the panel's lines, and makes a write to
// a pipe that nobody reads any more fail instead of ending the process
// (natively SIGPIPE is ignored from here on). Returns what is wrong with it
// when it cannot be written at all (closed, or open for reading only).
std::optional<std::string> prepare_standard_output();

// Started from Explorer, the panel has a console of its own, which closes the
// moment it exits: then it asks for Enter and waits for it (or for the end of
// input) before it ends, so that its last lines can be read. It waits only when
// it is the one process on its console and its standard input and output are
// that console (Windows: GetConsoleProcessList); never natively.
void hold_own_console();

// ---- the system --------------------------------------------------------------------

// The Windows version as "major.minor.build", from RtlGetVersion (GetVersionEx
// tells a program without a manifest 6.2 whatever runs it); null natively.
std::optional<std::string> windows_version();

// The bitness of the system itself (not of this process): 32 or 64 on Windows
// (IsWow64Process2 where Windows has it, else GetNativeSystemInfo); null
// natively, where no Windows runs the host.
std::optional<int> system_bits();

// ---- paths ------------------------------------------------------------------------

// A path as UTF-8 for the messages. Windows names are UTF-16 and may hold a lone
// surrogate, which becomes U+FFFD; native names are bytes, shown as they are.
std::string utf8_of(const std::filesystem::path& path);
// The path a UTF-8 text names (natively its bytes as they are).
std::filesystem::path path_of(const std::string& utf8);
// A path the way the library's reader and the host take it: natively with '/'
// for '\\'.
std::filesystem::path host_path(const std::string& value);
// Where the host's load finds the file a [chuniio] value names, as UTF-8. On
// Windows a value with a folder or a drive is made whole with GetFullPathNameW
// (from the current folder, the game's), which keeps the \\?\, \\.\ and UNC
// forms as written; a bare name is looked up as the loader looks it up: the
// game's folder first, then the system's folder, the Windows folder and the
// folders on PATH. A name without an extension gets ".dll", as LoadLibrary
// gives it. Natively the value with '/' for '\\', from the current folder.
struct HostFile {
  std::string path;        // where the file is; for a bare name found nowhere, where the search began
  bool bare = false;       // a bare name, which the loader's search looks up
  bool elsewhere = false;  // found by that search outside the game's folder
};
HostFile resolve_host_file(const std::string& value);
// How the loader looks up a bare name, for the messages.
extern const char BARE_NAME_SEARCH[];

// A file of the current folder, named as the host names it (".\\segatools.ini"),
// as the messages name it: "NAME in FOLDER" on Windows, natively the file's
// absolute path.
std::string where_in_current_folder(const std::string& name);
// The largest key file the library reads; null where the system's own reader
// takes a file of any size (Windows).
std::optional<std::uintmax_t> key_file_limit();
// The bytes of the regular file at `path` when it holds at most `limit` bytes;
// null for anything else (missing, a folder, a FIFO or a device, which are never
// opened for reading, a larger file) and on a read error.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::uintmax_t limit);
// A path given on the command line: natively its bytes as they are; on Windows
// the argument as the C runtime hands it over, in the ANSI code page.
std::filesystem::path argument_path(const char* argument);
// A new file at `path`, opened for writing in binary: never a file that is
// there already, nor anything a link at `path` points to (`exists` is set
// then); null with `error` set when it cannot be made.
std::FILE* create_new_file(const std::filesystem::path& path, bool& exists, std::string& error);
// Hands `file`'s bytes to the system and asks it to put them on the disk
// (fflush, then fsync or _commit); false when either fails.
bool sync_file(std::FILE* file);
// The panel's own file, as the messages name it.
std::string program_path();
// The command that changes the current folder, drive included: "cd /d" on
// Windows ("cd" alone stays on the drive it is on), natively "cd".
extern const char CHANGE_FOLDER[];

// ---- the words for the system, for --check ----------------------------------------

// The temporary folder as the system writes it, and what to do when the block's
// file cannot be made there.
extern const char TEMP_FOLDER[];
extern const char TEMP_ADVICE[];
// Why opening the controller met Access, and what to do then.
extern const char ACCESS_DETAIL[];
extern const char ACCESS_ADVICE[];

// ---- the library, for --host ------------------------------------------------------

// `lumenport.dll` (`lumenport_x64.dll` in the 64-bit build, natively
// `liblumenport.so`) in the folder of the running program.
std::string default_library_path();

// Loads the library as a host does (LoadLibrary / dlopen); null with `error` set
// when the loader refuses: on Windows its error number, and what numbers 193 and
// 126 mean. The library is never unloaded.
void* load_library(const std::string& path, std::string& error);
void* find_export(void* library, const char* name);

// From now on the process's standard output (where the library writes its log
// lines) goes into a pipe that take_library_output() drains, while write_out and
// terminal_size keep to the standard output as it was. Returns an error text on
// failure.
std::optional<std::string> capture_library_output();
// What the library wrote since the last call; never blocks.
std::string take_library_output();
// Standard output back as it was (the library's later lines go there directly).
void end_capture();

// ---- the panel run again, for --report --------------------------------------------

// One run of this panel's own program as a child, for --report.
struct PanelRun {
  std::vector<std::string> arguments;  // after the program's name
  // NAME=value texts set on top of this process's environment.
  std::vector<std::string> environment;
  // Where the child starts; empty for the current folder.
  std::filesystem::path folder;
  // false: the child's standard error is this panel's own, not the pipe.
  bool errors_too = true;
  // The child is ended when it has not ended by itself within this.
  std::chrono::milliseconds limit{60'000};
};

// Runs `run` with standard input from the null device and standard output and
// (unless errors_too is false) standard error into one pipe, whose lines go to `on_line` as they arrive
// (each without its line end; a last line without one too). Returns the
// child's exit code once it has ended and its output is drained; null with
// `error` set when it could not be started or had to be ended at its limit.
std::optional<int> run_panel(const PanelRun& run, const std::function<void(const std::string&)>& on_line,
                             std::string& error);

// The local date and time as "YYYY-MM-DD HH:MM:SS.mmm", for what --report keeps.
std::string local_time();

}  // namespace lumenport::panel::os

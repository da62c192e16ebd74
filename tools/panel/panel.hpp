// What lumenport-panel shows, built from one sample of the shared input block,
// and the OS pieces it needs (terminal, interrupts, the block's backing file).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/zidozuze_v1_report.hpp"
#include "shared_input.hpp"

namespace lumenport::panel {

using Bytes = std::array<std::uint8_t, shared_block::SHARED_INPUT_SIZE>;

// One sample decoded as the host sees it.
struct View {
  Bytes raw{};
  bool test = false;
  bool service = false;
  std::array<bool, 6> sensors{};  // the host's sensor bits 0 to 5
  std::uint8_t cells[zidozuze_v1::SLIDER_CELLS]{};
};

// Copies the block's first 11 bytes (one single-byte load each) so that every
// value shown comes from the same sample.
Bytes sample(const shared_block::SharedInputHandle& block);
View decode(const Bytes& raw);

// The rows shared by the snapshot and the live view, without line feeds.
std::vector<std::string> view_rows(const View& view, bool ruler);
// One JSON object, without a line feed.
std::string json_line(const View& view, double time_ms);

// `text` with every byte sequence that is not UTF-8 (a stray byte, an overlong
// or cut-short sequence, a surrogate) replaced by U+FFFD: file names and folders
// come from the system as bytes, and JSON out of the panel is always UTF-8.
std::string valid_utf8(std::string_view text);
// `text` as a JSON string, quotes included: valid UTF-8, with the quote, the
// backslash and the control characters escaped.
std::string json_string(std::string_view text);

// ---- the live views ---------------------------------------------------------

struct TerminalSize {
  int columns = 80;
  int rows = 24;
  bool operator==(const TerminalSize&) const = default;
};

// `text` as one row of at most `columns` terminal columns: what does not fit is
// cut off, so that the row never wraps into the next one. Control characters
// (a file name may hold an escape sequence) show as '?', bytes that are not
// UTF-8 as U+FFFD; East Asian wide characters take two columns.
std::string fit_row(std::string_view text, int columns);

// The VT text that draws `rows` from the top of the screen, each cut to the
// width and cleared to its end, with the rest of the screen below them cleared;
// rows below the screen's last are left out, so nothing ever scrolls. With
// `clear_all` (the first frame, or one after the terminal's size changed) the
// whole screen is cleared first, so no text of an earlier layout stays.
std::string screen(const std::vector<std::string>& rows, TerminalSize size, bool clear_all);

// ---- OS pieces: terminal_posix.cpp / terminal_win32.cpp -----------------------

// Identifies the file behind a path (device and inode, or volume and file index)
// so that a backing file that was replaced by a new one can be told apart.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The backing file the facility uses for the input block, for messages.
std::string backing_file_path();
// Null when the backing file does not exist (never created, or retired).
std::optional<FileIdentity> backing_file_identity();

// Installs the handlers for Ctrl+C (and, natively, SIGTERM and SIGHUP; on
// Windows the console's close and break events). They only raise a flag.
void install_interrupt_handlers();
bool interrupted();

// Sets up standard output for the live view (virtual-terminal processing on the
// Windows console). Returns an error text when standard output is no terminal.
std::optional<std::string> enter_terminal();
// Puts the console mode back as enter_terminal found it.
void leave_terminal();
// The size of the terminal on standard output now; null when it has none.
std::optional<TerminalSize> terminal_size();

// Makes 1 ms sleeps last about 1 ms (the Windows timer runs at 15.6 ms by default).
void begin_fine_timing();
void end_fine_timing();

// Writes all the bytes to standard output (write_error: standard error); false
// when it cannot. Natively an interrupt (Ctrl+C, SIGTERM) ends a write that
// waits for an output that takes nothing (a full pipe nobody reads): it fails
// then, and once the interrupt has come, a write waits at most a moment for room.
bool write_out(const std::string& text);
bool write_error(const std::string& text);
#if !defined(_WIN32)
// The same for any descriptor.
bool write_descriptor(int fd, const std::string& text);
#endif

// Checks that standard output can take the panel's lines, and makes a write to
// a pipe that nobody reads any more fail instead of ending the process
// (natively SIGPIPE is ignored from here on). Returns what is wrong with it
// when it cannot be written at all (closed, or open for reading only).
std::optional<std::string> prepare_standard_output();

// sample() of a block whose storage may go away under the view: null when the
// backing file no longer holds the whole block. Natively a file that was cut
// short (truncated) is caught both when the load meets the cut (SIGBUS, caught
// around the load) and when it does not (the file's size, checked after the
// load). On Windows a mapped file cannot be cut short.
std::optional<Bytes> read_block(const shared_block::SharedInputHandle& block);

}  // namespace lumenport::panel

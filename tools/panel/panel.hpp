// What lumenport-panel shows, built from one sample of the shared input block,
// and the OS pieces it needs (terminal, interrupts, the block's backing file).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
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

// Makes 1 ms sleeps last about 1 ms (the Windows timer runs at 15.6 ms by default).
void begin_fine_timing();
void end_fine_timing();

// Writes all the bytes to standard output; false when it cannot.
bool write_out(const std::string& text);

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

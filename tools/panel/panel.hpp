// What lumenport-panel shows: the input as the game sees it, built into the
// rows that the live views, --once, --check and --host share. No OS call: that
// is os.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backends/zidozuze_v1_report.hpp"
#include "shared_input.hpp"

namespace lumenport::panel {

using Bytes = std::array<std::uint8_t, shared_block::SHARED_INPUT_SIZE>;
using Cells = std::array<std::uint8_t, zidozuze_v1::SLIDER_CELLS>;

// What the game sees: chuni_io_jvs_poll's two bytes and the slider's cells.
struct GameInput {
  std::uint8_t buttons = 0;  // HOST_TEST_BUTTON, HOST_SERVICE_BUTTON
  std::uint8_t sensors = 0;  // the host's sensor bits 0 to 5
  Cells cells{};
  bool operator==(const GameInput&) const = default;
};

// What --once and --check print: lines of text, or JSON.
enum class Form { Text, Json };

// One sample of the block and what the game makes of it.
struct View {
  Bytes raw{};
  GameInput input;
};

// The backing file the facility uses for the input block, for messages.
std::string backing_file_path();

// Copies the block's first 11 bytes (one single-byte load each) so that every
// value shown comes from the same sample.
Bytes sample(const shared_block::SharedInputHandle& block);
View decode(const Bytes& raw);

// ---- rows ---------------------------------------------------------------------

// "lumenport-panel " and the version: how every form of the panel starts.
std::string title();

// `label` padded to the view's label column, then `text`.
std::string row(std::string_view label, std::string_view text);

// The texts after the labels: "test [x]  service [ ]", "0[ ] 1[x] ... 5[ ]" and
// one '#' or '.' a cell. The plain --host lines put them side by side.
std::string buttons_text(const GameInput& input);
std::string sensors_text(const GameInput& input);
std::string cells_text(const Cells& cells);

// Whether the cell numbers stand in a row of their own above the cells' columns.
enum class Ruler { Hidden, Shown };

// The rows of the input: buttons, sensors, the ruler when shown, and cells. The
// live views add their own rows around them.
std::vector<std::string> input_rows(const GameInput& input, Ruler ruler);
// input_rows and the raw bytes: the snapshot, the live view and --check's last report.
std::vector<std::string> view_rows(const View& view, Ruler ruler);

class JsonWriter;
// The view's members of a JSON object: buttons, sensors, cells and raw bytes.
void write_view_members(JsonWriter& json, const View& view);
// One JSON object, without a line feed: the time and the view's members.
std::string json_line(const View& view, double time_ms);

// ---- the panel's own records ----------------------------------------------------

// What the live view and --json record about the block, under the panel's
// target; "... found: " and "Waiting ...: " are followed by the backing file.
inline constexpr char BLOCK_FOUND[] = "Shared input block found: ";
inline constexpr char BLOCK_AWAITED[] = "Waiting for the shared input block: ";
inline constexpr char BLOCK_REMOVED[] = "Shared input block gone: its backing file was removed or replaced";
inline constexpr char BLOCK_TRUNCATED[] = "Shared input block gone: its backing file was truncated";

}  // namespace lumenport::panel

// recording_changes FILE MIN_US: what a host sees of a recording, computed from
// its reports alone: one line for each state of the input (the buttons, the
// sensors and the cells, decoded by the panel's own decoding from the block as
// the reports leave it) that lasted longer than MIN_US, in the words of
// `lumenport-panel --host --plain`'s input lines after their time stamp. The
// last state counts as lasting. Exit code 2 when the recording cannot be read.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "panel.hpp"
#include "recording.hpp"

namespace {

using namespace lumenport;

std::string state_text(const panel::Bytes& block) {
  const panel::View view = panel::decode(block);
  // A recording carries no keyboard, so no coin.
  return "buttons " + panel::buttons_text(view.input) + "  sensors " + panel::sensors_text(view.input) +
         "  coins 0  cells " + panel::cells_text(view.input.cells);
}

struct State {
  std::string text;
  std::uint64_t from_us;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: recording_changes FILE MIN_US\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  auto recording = recording::read_recording(in);
  if (!recording) {
    std::fprintf(stderr, "recording_changes: %s, %s\n", argv[1], recording.error().text().c_str());
    return 2;
  }
  const std::uint64_t min_us = std::strtoull(argv[2], nullptr, 10);
  // A report shorter than the block overwrites only its first bytes, as the
  // library's read does.
  panel::Bytes block{};
  std::vector<State> states;
  for (const recording::Report& report : recording.value()) {
    std::copy_n(report.bytes.begin(), report.length, block.begin());
    const std::string text = state_text(block);
    if (states.empty() || states.back().text != text) states.push_back({text, report.at_us});
  }
  std::vector<std::string> lasting;
  for (std::size_t i = 0; i < states.size(); ++i) {
    const bool last = i + 1 == states.size();
    if (!last && states[i + 1].from_us - states[i].from_us <= min_us) continue;
    // The states around a short one that is left out may be the same.
    if (lasting.empty() || lasting.back() != states[i].text) lasting.push_back(states[i].text);
  }
  for (const std::string& text : lasting) std::printf("%s\n", text.c_str());
  return 0;
}

/*
 * Turns a recording on disk into timed reports and hands them to the emulated controller.
 * load_replay refuses unsuitable paths, has the whole file parsed, and turns the recording's
 * absolute times into gaps. start_replay then queues that list and sets its last report streaming
 * behind it.
 */
#include "replay.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "recording.hpp"

namespace lumenport::virtual_controller {

using PlayedReport = VirtualController::PlayedReport;

Result<std::vector<PlayedReport>, std::string> load_replay(const std::string& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) return failure(path + ": no such file");
  // A FIFO or a device would be read as it comes, or never end.
  if (!std::filesystem::is_regular_file(status)) return failure(path + ": not a file");
  std::ifstream in(path, std::ios::binary);
  if (!in) return failure(path + ": cannot be opened for reading");
  auto recording = recording::read_recording(in);
  // Asked before the parse result, so that a failing disk is not reported as a damaged recording.
  if (in.bad()) return failure(path + ": cannot be read");
  if (!recording) return failure(path + ", " + recording.error().text());

  std::vector<PlayedReport> reports;
  reports.reserve(recording.value().size());
  // Times 0, 1000, 1000 and 1999 give the gaps 0, 1000, 0 and 999.
  std::uint64_t previous_us = 0;
  for (const recording::Report& report : recording.value()) {
    reports.push_back({VirtualController::Bytes(report.bytes.begin(), report.bytes.begin() + report.length),
                       std::chrono::microseconds(report.at_us - previous_us)});
    previous_us = report.at_us;
  }
  return reports;
}

void start_replay(VirtualController& controller, std::vector<PlayedReport> reports) {
  if (reports.empty()) {
    controller.silence();
    return;
  }
  // The stream waits behind the played reports until all of them have gone.
  VirtualController::Bytes last = reports.back().report;
  // `last` is copied before this move, after which `reports` can no longer be relied on.
  controller.play_reports(std::move(reports));
  controller.stream_reports(last, std::chrono::milliseconds(1));
}

}  // namespace lumenport::virtual_controller

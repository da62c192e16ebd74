#include "logging.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "log/filter.hpp"
#include "log/line.hpp"
#include "log/logger.hpp"
#include "platform.hpp"

namespace lumenport::log {

constinit ProcessLogger the_process_logger;

namespace {

void install_logger_now() {
  const std::optional<std::string> filter_value = platform::environment_variable(FILTER_VARIABLE);
  const char* filter_text = filter_value ? filter_value->c_str() : nullptr;
  std::vector<std::string> warnings;
  Filter filter = build_filter(filter_text, warnings);
  // The style is accepted, whatever its value, but lines never carry colour.
  if (const auto style = platform::environment_variable(STYLE_VARIABLE)) (void)parse_style(*style);

  const std::uint32_t max_level = filter.max_level();
  auto* logger = new Logger(std::move(filter));
  // Loading never waits on an output: a standard error that is a full pipe gets
  // the warnings from the writer thread once it has room.
  for (std::string& warning : warnings) {
    warning += '\n';
    logger->output().submit_warning(std::move(warning));
  }
  ProcessLogger& process = process_logger();
  process.log_max_level.store(max_level, std::memory_order_relaxed);
  process.logger.store(logger, std::memory_order_release);
}

Logger* installed() { return process_logger().logger.load(std::memory_order_acquire); }

}  // namespace

void install_logger() {
  // Once per load: a host that reports the attach again changes nothing.
  if (installed() != nullptr) return;
  // Runs inside DllMain: out of memory leaves the process without a logger
  // rather than failing the load.
  try {
    install_logger_now();
  } catch (...) {
  }
}

void write_out_queued_lines(bool process_ending) {
  Logger* logger = installed();
  if (logger == nullptr) return;
  if (process_ending) {
    logger->output().write_out_here();
  } else {
    (void)logger->flush();
  }
}

void flush() {
  if (Logger* logger = installed()) (void)logger->flush();
}

void record(std::uint32_t level, std::string_view message) { record(level, TARGET, message); }

void record(std::uint32_t level, std::string_view target, std::string_view message) {
  if (Logger* logger = installed()) logger->log(level, target, message);
}

std::optional<std::string> line_if_passed(std::uint32_t level, std::string_view target, std::string_view message) {
  const Logger* logger = installed();
  if (logger == nullptr || !logger->filter().passes(level, target, message)) return std::nullopt;
  return format_line(level, target, message);
}

}  // namespace lumenport::log

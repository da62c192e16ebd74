/*
 * Writes what a controller reports over a span of time into a new text file. record_main parses
 * the arguments, turns down a name that is taken, claims the controller and only then creates the
 * file. From there each pass of one loop reads a report, stamps it with the time since the start
 * and appends it as a line, until the time is up, Ctrl+C is seen, or a read or write fails. The
 * controller is released before the closing line is written, and the flag `written` carries the
 * first failed write through to the exit code.
 */
#include "record.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ascii.hpp"
#include "backends/zidozuze_v1.hpp"
#include "check.hpp"
#include "lumenport_version.hpp"
#include "os.hpp"
#include "panel.hpp"
#include "recording.hpp"
#include "result.hpp"
#include "text.hpp"

namespace lumenport::panel {

namespace {

using Clock = std::chrono::steady_clock;
using zidozuze_v1::UsbError;

// The usage text and the --seconds error spell out 10 and 600 as plain text, so a change to either
// limit has to be made there too.
constexpr double DEFAULT_SECONDS = 10;
// At a controller's 1,000 reports a second, ten minutes make a file of about
// 25 MB, which a player can still attach.
constexpr double MAX_SECONDS = 600;

}  // namespace

const char RECORD_SYNOPSIS[] = "lumenport-panel --record FILE [--seconds N]\n";

const char RECORD_USAGE[] =
    "  --record FILE [--seconds N]\n"
    "               record the controller's reports as lumenport reads them, each with\n"
    "               its time, into the new file FILE (never one that exists), for N\n"
    "               seconds (default 10, at most 600) or until Ctrl+C; the game must not\n"
    "               be running. virtual-controller --replay FILE plays it back\n";

namespace {

struct Options {
  std::string file;  // as given, for the messages
  std::filesystem::path path;
  double seconds = DEFAULT_SECONDS;
};

void say_error(const std::string& text) { os::write_error("lumenport-panel: " + text + "\n"); }

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", seconds);
  return text;
}

// The options, or what is wrong with them.
Result<Options, std::string> parse(int argc, char** argv, int first) {
  Options options;
  // Refusing a leading dash keeps "--record --seconds 5" from making a file called "--seconds".
  if (first >= argc || argv[first][0] == '\0' || argv[first][0] == '-') {
    return failure(std::string("--record needs the FILE to write first (a name starting with - as ./-name)"));
  }
  options.file = argv[first];
  options.path = os::argument_path(argv[first]);
  for (int i = first + 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--seconds") {
      if (i + 1 >= argc) return failure(std::string("--seconds needs a number of seconds"));
      char* end = nullptr;
      const char* text = argv[++i];
      const double seconds = std::strtod(text, &end);
      // `end == text` means no number at all, and `*end` catches a tail as in "5s". NaN fails
      // `seconds > 0`, hence the negated form, and "inf" fails the upper limit.
      if (end == text || *end != '\0' || !(seconds > 0) || seconds > MAX_SECONDS) {
        return failure("--seconds takes a number of seconds above 0, at most 600, not " + lumenport::quoted_for_message(text));
      }
      // When --seconds is given twice, the last one counts.
      options.seconds = seconds;
    } else {
      return failure("unknown option " + lumenport::quoted_for_message(argument) + " after --record FILE");
    }
  }
  return options;
}

std::string exists_message(const std::string& file) {
  return file + " exists already: --record writes a new file only, never over another one; give another name, or "
                "delete that file first";
}

// The comment lines at the top of the file: which panel read which controller, when.
std::vector<std::string> header_comments(const zidozuze_v1::ControllerId& id, double seconds) {
  char when[64] = "an unknown time";
  const std::time_t now = std::time(nullptr);
  // If gmtime gives null, `when` keeps its fallback text and the recording goes on.
  if (const std::tm* utc = std::gmtime(&now)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", utc);
  char length[32];
  // %g drops needless zeros: 10 becomes "10" here, where seconds_text gives "10.00".
  std::snprintf(length, sizeof length, "%g", seconds);
  return {
      std::string("recorded by lumenport-panel ") + LUMENPORT_VERSION_AND_COMMIT + ", " +
          std::to_string(sizeof(void*) * 8) + "-bit, from the controller 1CCF:2333 at " +
          zidozuze_v1::port_text(id.port) + " (address " + std::to_string(id.address) + ")",
      std::string("started ") + when + ", for up to " + length + " s",
      "each line: microseconds from the start, then the report's bytes in hex (\"-\" for none)",
  };
}

// Writes all of `text`; false when the file took less.
bool put(std::FILE* file, const std::string& text) {
  // The stream buffers, so true means only that it took the bytes; a full disk may not show until
  // the sync or the close.
  return std::fwrite(text.data(), 1, text.size(), file) == text.size();
}

}  // namespace

// Returns 2 for bad arguments or a name already taken, 1 when the controller, the file, a read or
// a write fails, and 0 for a recording that ran its time or was interrupted.
int record_main(int argc, char** argv, int first) {
  Result<Options, std::string> parsed = parse(argc, argv, first);
  if (!parsed) {
    say_error("bad --record arguments: " + parsed.error() + "\nusage: " + RECORD_SYNOPSIS + RECORD_USAGE);
    return 2;
  }
  const Options options = parsed.value();
  std::error_code ignored;
  // symlink_status does not follow links, so a link to nothing also counts as taken. Checking here
  // spares claiming the controller for a name that cannot be used; create_new_file reports a file
  // that appears later.
  if (std::filesystem::symlink_status(options.path, ignored).type() != std::filesystem::file_type::not_found) {
    say_error(exists_message(options.file));
    return 2;
  }
  os::install_interrupt_handlers();

  Result<CheckedController, RowFailure> claimed = claim_checked_controller();
  if (!claimed) {
    const RowFailure& row = claimed.error();
    std::string text = "cannot record: " + row.line + "\n";
    // Who holds it, as the check tells it from the block's writer lock.
    if (row.in_use) text += game_state() + "\n";
    text += "what to do: " + row.advice;
    say_error(text);
    return 1;
  }
  CheckedController& controller = claimed.value();

  bool exists = false;
  std::string error;
  std::FILE* file = os::create_new_file(options.path, exists, error);
  if (file == nullptr) {
    say_error(exists ? exists_message(options.file) : "cannot make " + options.file + ": " + error);
    return exists ? 2 : 1;
  }
  // Once false, `written` stays false: the loop ends or is never entered, and each later put is
  // skipped.
  bool written = put(file, recording::header_text(header_comments(controller.id, options.seconds)));
  os::write_out("recording the controller at " + zidozuze_v1::port_text(controller.id.port) + " into " +
                options.file + " for " + seconds_text(options.seconds) + " s; Ctrl+C stops sooner\n");

  std::uint64_t reports = 0;
  std::optional<UsbError> failed;
  // Taken after the header and the message, so that their time is not in the recording; a steady
  // clock is not moved by changes to the system time.
  const Clock::time_point start = Clock::now();
  const auto length = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  std::uint64_t at_us = 0;
  // Checked only between reads, so a read under way returns first and the recording can run past
  // its length by that one read.
  while (written && !os::interrupted() && Clock::now() - start < length) {
    recording::Report report;
    auto received = controller.link->read_report(report.bytes.data(), recording::MAX_REPORT_BYTES);
    // Taken for failed reads too: the note after the loop states this time.
    at_us = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    if (!received) {
      // A silent moment shows as a gap in the times.
      if (received.error() == UsbError::Timeout) continue;
      failed = received.error();
      break;
    }
    report.at_us = at_us;
    // The cast relies on MAX_REPORT_BYTES, the most that is asked for above, fitting in 8 bits.
    report.length = static_cast<std::uint8_t>(received.value());
    written = put(file, recording::report_line(report));
    ++reports;
  }
  // Measured before the release and the sync, so the time printed covers the reading alone.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The controller is let go before the file is finished.
  controller.link.reset();
  controller.usb.reset();
  if (failed) {
    written = written && put(file, "# reading stopped at " + std::to_string(at_us) + " us: it failed (" +
                                       std::string(zidozuze_v1::usb_error_name(*failed)) + ")\n");
  }
  // A failed read still gets the closing line, since the reports before it are whole; after a
  // failed write it is not attempted. The close on the next line runs either way.
  written = written && put(file, recording::end_line(reports)) && os::sync_file(file);
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    say_error("cannot write " + options.file + " (" + std::strerror(errno) +
              "): the recording is cut short, it has no end line");
    return 1;
  }
  os::write_out("recorded " + std::to_string(reports) + (reports == 1 ? " report" : " reports") + " in " +
                seconds_text(seconds) + " s into " + options.file + "\n");
  if (failed) {
    say_error(std::string("reading the controller failed (") + std::string(zidozuze_v1::usb_error_name(*failed)) +
              "): the recording ends there; replug the controller and run lumenport-panel --check");
    return 1;
  }
  return 0;
}

}  // namespace lumenport::panel

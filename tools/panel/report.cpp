/*
 * Gathers a problem report into a folder it has just made, then writes a README that tells what
 * became of each part. After the command line is parsed, report_main makes the folder and fills it
 * in a fixed order: the setup check, the ini text, the versions, a host run and a recording. The
 * check, the host run and the recording are child runs of the panel itself, whose lines come back
 * through run_self; the other texts are built in this process. Each part adds an Entry to one
 * list, and the README is built from that list last. A part that goes wrong is noted in its Entry
 * and the rest still run.
 */
#include "report.hpp"

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ascii.hpp"
#include "host_dll.hpp"
#include "ini_file.hpp"
#include "key_bindings.hpp"
#include "lumenport_version.hpp"
#include "os.hpp"

namespace lumenport::panel {

const char REPORT_SYNOPSIS[] = "lumenport-panel --report FOLDER [--seconds N]\n";
// The default and the upper limit stand here as plain text, so a change to DEFAULT_SECONDS or
// MOST_SECONDS has to be made here too.
const char REPORT_USAGE[] =
    "  --report FOLDER [--seconds N]\n"
    "               make the new folder FOLDER (never one that exists) and gather into\n"
    "               it what a report of a problem needs, each file named in its\n"
    "               README.txt: the setup check as JSON, the host's segatools.ini\n"
    "               sections, the versions, N seconds of --host --plain with the\n"
    "               library's log at info, then N seconds of --record (default 10, at\n"
    "               most 600); run it in the game's folder with the game closed\n";

namespace {

namespace fs = std::filesystem;

constexpr int DEFAULT_SECONDS = 10;
constexpr int MOST_SECONDS = 600;
// What a run of the panel may take beyond its own seconds (the loader, the
// controller's open, the stop) before it counts as hung and is ended.
constexpr std::chrono::seconds RUN_SLACK{60};


constexpr char HOST_SECTION[] = "chuniio";
// Both ini_report and versions_report walk this table, so a key added here shows up in both files.
constexpr HostKey HOST_KEYS[] = {{"path", 0}, {"path32", 32}, {"path64", 64}};
// The order matters: ini_report pairs these names by index with the codes it takes from the key
// bindings.
constexpr std::string_view KEY_NAMES[] = {"test", "service", "coin"};

// The folder is a pointer into argv, not a copy, so the options must not outlive the argument
// array.
struct Options {
  // As the command line gave it (on Windows in the ANSI code page).
  const char* folder = nullptr;
  int seconds = DEFAULT_SECONDS;
};

// 1 gives "1 second", 10 gives "10 seconds".
std::string seconds_text(int seconds) { return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds"); }

void say(const std::string& text) { os::write_out(text + "\n"); }
void say_error(const std::string& text) { os::write_error("lumenport-panel: " + text + "\n"); }

// Returns no options and fills `error` at the first argument it cannot use; on success `error` is
// left alone. An argument that starts with '-' is never taken as the folder, so such a name has to
// be given as a path, "./-x" for example.
std::optional<Options> parse(int argc, char** argv, int first, std::string& error) {
  Options options;
  for (int i = first; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--seconds") {
      // Tested before the index moves on, so a trailing --seconds does not read past the last
      // argument.
      if (i + 1 >= argc) {
        error = "--seconds takes a number of seconds";
        return std::nullopt;
      }
      const std::string_view value = argv[++i];
      int seconds = 0;
      const auto [end, failure] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      // The number must use up the whole argument: for "10s" from_chars reads 10 but stops at the
      // 's', so it is refused. A value too large for an int comes back as a failure, and 0 and 601
      // fall to the range test.
      if (failure != std::errc() || end != value.data() + value.size() || seconds < 1 || seconds > MOST_SECONDS) {
        error = "--seconds takes a whole number from 1 to " + std::to_string(MOST_SECONDS) + ", not " +
                quoted_for_message(value);
        return std::nullopt;
      }
      // When --seconds is given more than once, the last one counts.
      options.seconds = seconds;
    } else if (!argument.empty() && argument[0] == '-') {
      error = "unknown option " + quoted_for_message(argument) + " for --report";
      return std::nullopt;
    } else if (options.folder == nullptr) {
      options.folder = argv[i];
    } else {
      error = "--report takes one folder, not also " + quoted_for_message(argument);
      return std::nullopt;
    }
  }
  // An empty argument passes the option test above and is stored as the folder, so it is caught
  // here together with a missing one.
  if (options.folder == nullptr || *options.folder == '\0') {
    error = "--report needs the name of a new folder to put the report in";
    return std::nullopt;
  }
  return options;
}

// One file of the report and what became of it, for README.txt.
struct Entry {
  // A bare name inside the report folder; the folder is put before it when the file is written or
  // looked for.
  std::string file;
  std::string what;
  std::string outcome;  // empty when it was made as meant
};

bool write_file(const fs::path& path, const std::string& text) {
  // Binary mode keeps each line feed as it is on Windows too, where text mode would write a
  // carriage return before it.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // The text may still sit in the stream's buffer; flushing it first lets a full disk show in the
  // state returned below. A file that could not be opened also ends as false.
  out.flush();
  return static_cast<bool>(out);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// What a run that failed said about it, for README.txt: the library's error
// lines and the panel's own, else its last line.
std::string last_words(const std::vector<std::string>& lines) {
  // All matching lines are kept in the order they came, as in "ERROR a / lumenport-panel: b".
  std::string said;
  for (const std::string& line : lines) {
    if (line.starts_with("ERROR ") || line.starts_with("lumenport-panel: ")) said += (said.empty() ? "" : " / ") + line;
  }
  if (!said.empty()) return said;
  // Searches from the end and passes over lines that are empty or hold only spaces, since those
  // would tell the reader nothing.
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (line->find_first_not_of(' ') != std::string::npos) return *line;
  }
  return "it printed nothing";
}

// ---- segatools.ini ------------------------------------------------------------------

std::string section_text(std::string_view text, const char* name, const std::vector<std::string_view>& keys) {
  const IniFacts facts = ini_facts(text, name, keys);
  const std::string header = std::string("[").append(name).append("]");
  std::string out;
  // No return here: lines of the section that are commented out are still listed below, which can
  // explain why it seems to be absent.
  if (facts.sections.empty()) out.append(header).append(": not in the file\n");
  for (std::size_t i = 0; i < facts.sections.size(); ++i) {
    const IniSection& section = facts.sections[i];
    out.append(header).append(" at line ").append(std::to_string(section.line));
    out.append(i == 0 ? ": the one the host reads\n" : ": another one of that name, which the host does not read\n");
    if (section.keys.empty()) out += "  (no keys)\n";
    for (const IniKey& key : section.keys) {
      out += "  line " + std::to_string(key.line) + ": " + key.key + "=" + key.value + "\n";
    }
  }
  for (const CommentedLine& line : facts.commented_out) {
    out += "commented out, line " + std::to_string(line.line) + ": " + line.text + "\n";
  }
  return out;
}

// Sets `outcome` only when the file cannot be read; the text returned then says so, and the caller
// writes it to the report all the same.
std::string ini_report(std::string& outcome) {
  const std::string where = os::where_in_current_folder(KEY_BINDINGS_FILE);
  std::optional<std::string> bytes = os::read_small_file(os::host_path(KEY_BINDINGS_FILE), INI_TEXT_LIMIT);
  if (!bytes) {
    outcome = "no segatools.ini could be read in this folder";
    return "No segatools.ini could be read: " + where +
           " is missing, or no file the panel can read. Run --report in the game's folder.\n";
  }
  const std::string text = ini_text(std::move(*bytes));
  std::string out = "segatools.ini: " + where + "\n\n";
  std::vector<std::string_view> host_keys;
  for (const HostKey& key : HOST_KEYS) host_keys.emplace_back(key.key);
  out += section_text(text, HOST_SECTION, host_keys);
  out += "\n";
  out += section_text(text, KEY_BINDINGS_SECTION, {std::begin(KEY_NAMES), std::end(KEY_NAMES)});
  out += "\nAs the host and lumenport read them:\n";
  // The lines above show what the file says; from here on the values come from the readers
  // read_host_value and read_key_bindings, so a difference between the two can be seen in one
  // file.
  for (const HostKey& key : HOST_KEYS) {
    const HostValue value = read_host_value(HOST_SECTION, key.key, KEY_BINDINGS_FILE);
    out.append("  [").append(HOST_SECTION).append("] ").append(key.key).append(" = ");
    out.append(value.text.empty() ? std::string("(not set)") : value.text).append("\n");
  }
  const KeyBindings keys = read_key_bindings();
  // Must stay in the order of KEY_NAMES and have as many items, because the loop below uses one
  // index for both.
  const std::uint32_t codes[] = {keys.test, keys.service, keys.coin};
  for (std::size_t i = 0; i < std::size(KEY_NAMES); ++i) {
    out.append("  [").append(KEY_BINDINGS_SECTION).append("] ").append(KEY_NAMES[i]).append(" = ");
    out.append(std::to_string(codes[i])).append("\n");
  }
  return out;
}

// ---- the versions -------------------------------------------------------------------

std::string versions_report() {
  // The width is that of this process: pointers of 8 bytes give 64-bit, of 4 bytes 32-bit.
  std::string out = "lumenport-panel: " + std::string(LUMENPORT_VERSION_AND_COMMIT) + ", " +
                    std::to_string(8 * sizeof(void*)) + "-bit, " + os::program_path() + "\n";
  const std::optional<std::string> windows = os::windows_version();
  const std::optional<int> bits = os::system_bits();
  out += "Windows: " +
         (windows ? *windows + (bits ? ", " + std::to_string(*bits) + "-bit" : std::string()) : std::string("none (not run on Windows)")) +
         "\n";
  for (const HostKey& key : HOST_KEYS) {
    const HostValue value = read_host_value(HOST_SECTION, key.key, KEY_BINDINGS_FILE);
    out.append("[").append(HOST_SECTION).append("] ").append(key.key).append(": ");
    if (value.text.empty()) {
      out += "not set\n";
      continue;
    }
    const KeyFinding finding = check_host_key(key, value);
    out += finding.value + " -> " + finding.file;
    // The product name is only looked at when there is a version; a version without a name still
    // gets a line. A width of 0 is left out below.
    if (finding.facts.product_version) {
      out += ": " + finding.facts.product_name.value_or("(no product name)") + " " + *finding.facts.product_version;
    }
    if (finding.facts.bits != 0) out += ", " + std::to_string(finding.facts.bits) + "-bit";
    if (!finding.detail.empty()) out += " (" + finding.detail + ")";
    out += "\n";
  }
  return out;
}

// ---- the runs of the panel ----------------------------------------------------------

struct RunResult {
  std::vector<std::string> lines;
  // Kept beside the plain lines because last_words looks at how a line starts: with a time in
  // front, "ERROR " would no longer be found there.
  std::vector<std::string> stamped;  // the same, the time of day before each
  std::optional<int> exit_code;
  std::string error;  // why there is no exit code
};

RunResult run_self(const os::PanelRun& run) {
  RunResult result;
  result.exit_code = os::run_panel(
      run,
      [&](const std::string& line) {
        result.lines.push_back(line);
        // Drops the first 11 characters, the date and the separator after it, to leave the time of
        // day. It is the time at which this process got the line; substr would throw if the text
        // were shorter than 11.
        result.stamped.push_back(os::local_time().substr(11) + "  " + line);
      },
      result.error);
  return result;
}

// Tells three cases apart: no exit code gives the reason the run did not end, 0 gives `good`, and
// another code gives the number and the run's last words, as in "exit code 1: ERROR x". Passing ""
// as `good` leaves a successful Entry without an outcome line.
std::string run_outcome(const RunResult& result, const char* good) {
  if (!result.exit_code) return "not run to its end: " + result.error;
  if (*result.exit_code == 0) return good;
  return "exit code " + std::to_string(*result.exit_code) + ": " + last_words(result.lines);
}

std::string readme(const Options& options, const std::string& started, const std::vector<Entry>& entries) {
  std::string out = "A report of lumenport-panel " + std::string(LUMENPORT_VERSION_AND_COMMIT) + ", made " + started +
                    " in " + os::utf8_of(fs::current_path()) +
                    " with lumenport-panel --report. Each file holds:\n\n";
  for (const Entry& entry : entries) {
    out += entry.file + "\n  " + entry.what + "\n";
    if (!entry.outcome.empty()) out += "  " + entry.outcome + "\n";
    out += "\n";
  }
  out += "host.txt and recording.txt each cover " + seconds_text(options.seconds) +
         ". recording.txt is a lumenport recording (its first line names the format and its version, its last "
         "line counts the reports); a developer plays it back with virtual-controller --replay.\n";
  return out;
}

}  // namespace

// Returns 2 for a bad command line and 1 when standard output, the folder or a file written here
// fails. A failed check, host run or recording does not change the code; it is only told in the
// outcomes.
int report_main(int argc, char** argv, int first) {
  std::string error;
  const std::optional<Options> options = parse(argc, argv, first, error);
  if (!options) {
    say_error(error);
    os::write_error(std::string("usage: ") + REPORT_SYNOPSIS);
    return 2;
  }
  // Comes before the folder is made, so that a failure here leaves no empty folder behind to block
  // the next try under the same name.
  if (std::optional<std::string> output = os::prepare_standard_output()) {
    say_error(*output);
    return 1;
  }
  // Made absolute because the recording's run gets it as its folder, and so that messages show the
  // full place.
  const fs::path folder = fs::absolute(os::argument_path(options->folder));
  const std::string shown = os::utf8_of(folder);
  std::error_code failure;
  // One call that makes the folder or finds it there: a report never goes
  // into a folder that was there before, whoever made it.
  if (!fs::create_directory(folder, failure)) {
    // A false result without an error code means the folder was already there. Only the last level
    // is made, so a missing parent folder ends up as an error here.
    say_error(failure ? "cannot make the folder " + shown + ": " + failure.message()
                      : shown + " is there already: name a new folder, the report never writes into an old one");
    return 1;
  }
  const std::string started = os::local_time();
  // Two runs of N seconds each and about 5 for the rest: the default of 10 gives "about 25
  // seconds".
  say("Making the report in " + shown + " (about " + seconds_text(2 * options->seconds + 5) + ").");
  std::vector<Entry> entries;
  bool written = true;
  // Writes one file, reports it and adds its Entry. A failed write replaces whatever outcome the
  // Entry had and makes the final exit code 1, but the remaining parts are still gathered.
  auto keep = [&](Entry entry, const std::string& text) {
    if (!write_file(folder / entry.file, text)) {
      written = false;
      entry.outcome = "could not be written";
      say_error("cannot write " + os::utf8_of(folder / entry.file));
    }
    say("  " + entry.file + (entry.outcome.empty() ? "" : ": " + entry.outcome));
    entries.push_back(std::move(entry));
  };

  {
    os::PanelRun run;
    run.arguments = {"--check", "--json"};
    // Every line this run hands back goes into check.json, so nothing but the JSON may be among
    // them.
    run.errors_too = false;
    run.limit = RUN_SLACK;
    const RunResult check = run_self(run);
    std::string outcome;
    if (!check.exit_code) {
      outcome = "not run to its end: " + check.error;
    } else if (*check.exit_code == 1) {
      // Exit code 1 is set apart from the other failures because the JSON itself then names the
      // failed check.
      outcome = "A check failed: its \"result\" says which.";
    } else if (*check.exit_code != 0) {
      outcome = run_outcome(check, "");
    }
    keep({"check.json", "The setup check, lumenport-panel --check --json, run here.", outcome}, joined(check.lines));
  }
  {
    std::string outcome;
    // Built in a statement of its own: as an argument of the call below, it could run after
    // `outcome` had already been copied into the Entry.
    const std::string text = ini_report(outcome);
    keep({"segatools-ini.txt",
          "The [chuniio] and [io3] sections of segatools.ini line by line (every section of each name), and "
          "the values the host and lumenport read from them.",
          outcome},
         text);
  }
  keep({"versions.txt", "The versions of the panel, of Windows and of each DLL the host setting names.", ""},
       versions_report());
  {
    const std::string seconds = std::to_string(options->seconds);
    os::PanelRun run;
    run.arguments = {"--host", "--plain", "--seconds", seconds};
    run.environment = {"LUMENPORT_LOG=info"};
    // The run's own time plus the slack: 10 seconds asked for gives a limit of 70.
    run.limit = std::chrono::seconds(options->seconds) + RUN_SLACK;
    say("  host.txt: " + seconds_text(options->seconds) + " of --host --plain; touch the slider, press the buttons");
    const RunResult host = run_self(run);
    keep({"host.txt",
          "lumenport-panel --host --plain --seconds " + seconds +
              " with LUMENPORT_LOG=info: the library beside the panel driven as the game's host does, with its "
              "own log lines; the time of day (the panel's) before every line.",
          run_outcome(host, "")},
         joined(host.stamped));
  }
  {
    const std::string seconds = std::to_string(options->seconds);
    os::PanelRun run;
    run.arguments = {"--record", "recording.txt", "--seconds", seconds};
    // The recording's name is relative, so the child has to run in the report folder for the file
    // to land there. The check and the host run are given no folder of their own.
    run.folder = folder;
    run.limit = std::chrono::seconds(options->seconds) + RUN_SLACK;
    say("  recording.txt: " + seconds_text(options->seconds) + " of the controller's reports; touch the slider again");
    const RunResult record = run_self(run);
    // Does not go through keep: the child writes this file itself, and keep would overwrite it.
    Entry entry{"recording.txt",
                "lumenport-panel --record recording.txt --seconds " + seconds +
                    ": the controller's reports as it sent them, with their times.",
                ""};
    if (!record.exit_code || *record.exit_code != 0) {
      // A recording cut short by its end still shows what came before.
      entry.outcome = (fs::exists(folder / entry.file, failure) ? "The recording ended early: " : "No recording: ") +
                      run_outcome(record, "");
    }
    say("  " + entry.file + (entry.outcome.empty() ? "" : ": " + entry.outcome));
    entries.push_back(std::move(entry));
  }
  // Put in front so that the README lists itself first, and only now, since its text needs the
  // outcome of every other part.
  entries.insert(entries.begin(), Entry{"README.txt", "This text.", ""});
  if (!write_file(folder / "README.txt", readme(*options, started, entries))) {
    say_error("cannot write " + os::utf8_of(folder / "README.txt"));
    written = false;
  }
  if (!written) return 1;
  say("The report is in " + shown +
      ". Zip that folder (in Explorer: right-click it, Send to, Compressed (zipped) folder) and attach the zip.");
  return 0;
}

}  // namespace lumenport::panel

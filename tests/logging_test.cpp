#include "logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/filter.hpp"
#include "log/line.hpp"
#include "log/logger.hpp"
#include "log/queue.hpp"
#include "platform.hpp"
#include "platform_testing.hpp"

namespace lumenport::log {
namespace {

using namespace std::string_literals;

// ---- parsing and filtering ----------------------------------------------------

struct Probe {
  std::uint32_t level;
  std::string_view target;
  std::string_view message;
};

// The records each case is tried against; `passing` in a case has one character
// per probe, in this order: 'x' passes, '.' is dropped.
constexpr Probe PROBES[] = {
    {Error, "lumenport", "Could not initialize controller: \"Device not found.\""},  // 0
    {Warn, "lumenport", "Could not read slider report: Timeout"},                   // 1
    {Info, "lumenport", "Input thread started"},                                    // 2
    {Trace, "lumenport", "Slider report received"},                                 // 3
    {Info, "lumenport-panel", "Panel attached"},                                    // 4
    {Debug, "lumenport-panel", "Panel state sent"},                                 // 5
    {Error, "lumenport", "Could not write slider LED data: Timeout"},               // 6
    {Error, "lumenport", "Could not write RGB LED data: Timeout"},                  // 7
};

using Directives = std::vector<Directive>;
const std::optional<std::string> NAMELESS;

const Directives DEFAULTS = {{NAMELESS, Error}, {"lumenport-panel", Info}};

struct FilterCase {
  const char* text;  // null: the variable is unset
  Directives directives;
  std::optional<std::string> message_filter;
  std::uint32_t max_level;
  std::vector<std::string> warnings;
  std::string passing;
};

std::ostream& operator<<(std::ostream& out, const FilterCase& c) {
  return out << (c.text ? log::quoted(c.text) : "(unset)");
}

class BuildFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(BuildFilter, DirectivesWarningsAndRecords) {
  const FilterCase& c = GetParam();
  std::vector<std::string> warnings;
  Filter filter = build_filter(c.text, warnings);

  EXPECT_EQ(filter.directives, c.directives);
  EXPECT_EQ(filter.message_filter, c.message_filter);
  EXPECT_EQ(filter.max_level(), c.max_level);
  EXPECT_EQ(warnings, c.warnings);

  ASSERT_EQ(c.passing.size(), std::size(PROBES));
  std::string passing;
  for (const Probe& probe : PROBES) {
    passing += filter.passes(probe.level, probe.target, probe.message) ? 'x' : '.';
  }
  EXPECT_EQ(passing, c.passing);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuildFilter,
    testing::Values(
        // Unset: the library's own target is not under "lumenport-panel", so only
        // its errors pass.
        FilterCase{nullptr, DEFAULTS, std::nullopt, Info, {}, "x...x.xx"},
        FilterCase{"info", {{NAMELESS, Info}, {"lumenport-panel", Info}}, std::nullopt, Info, {}, "xxx.x.xx"},
        FilterCase{"lumenport=trace",
                   {{NAMELESS, Error}, {"lumenport", Trace}, {"lumenport-panel", Info}},
                   std::nullopt, Trace, {}, "xxxxx.xx"},
        // Off beats the nameless default; the panel default is still there.
        FilterCase{"off", {{NAMELESS, Off}, {"lumenport-panel", Info}}, std::nullopt, Info, {}, "....x..."},
        FilterCase{"error/LED", DEFAULTS, "LED"s, Info, {}, "......xx"},
        FilterCase{"lumenport=info/thread",
                   {{NAMELESS, Error}, {"lumenport", Info}, {"lumenport-panel", Info}},
                   "thread"s, Info, {}, "..x....."},
        // An empty message filter keeps everything.
        FilterCase{"error/", DEFAULTS, ""s, Info, {}, "x...x.xx"},
        FilterCase{"a/b/c",
                   DEFAULTS,
                   std::nullopt,
                   Info,
                   {"warning: invalid logging spec 'a/b/c', ignoring it (too many '/'s)"},
                   "x...x.xx"},
        FilterCase{"lumenport=loud", DEFAULTS, std::nullopt, Info,
                   {"warning: invalid logging spec 'loud', ignoring it"}, "x...x.xx"},
        // The part is trimmed, but the level it quotes is not trimmed again.
        FilterCase{" x= loud ,info", {{NAMELESS, Info}, {"lumenport-panel", Info}}, std::nullopt, Info,
                   {"warning: invalid logging spec ' loud', ignoring it"}, "xxx.x.xx"},
        FilterCase{"a=b=c", DEFAULTS, std::nullopt, Info,
                   {"warning: invalid logging spec 'a=b=c', ignoring it"}, "x...x.xx"},
        FilterCase{"info,,", {{NAMELESS, Info}, {"lumenport-panel", Info}}, std::nullopt, Info, {}, "xxx.x.xx"},
        FilterCase{" info , lumenport=warn ",
                   {{NAMELESS, Info}, {"lumenport", Warn}, {"lumenport-panel", Info}},
                   std::nullopt, Info, {}, "xx..x.xx"},
        // The blank before "=" belongs to the name, which then matches nothing here.
        FilterCase{"lumenport =trace",
                   {{NAMELESS, Error}, {"lumenport ", Trace}, {"lumenport-panel", Info}},
                   std::nullopt, Trace, {}, "x...x.xx"},
        FilterCase{"INFO", {{NAMELESS, Info}, {"lumenport-panel", Info}}, std::nullopt, Info, {}, "xxx.x.xx"},
        FilterCase{"lumenport=TrAcE",
                   {{NAMELESS, Error}, {"lumenport", Trace}, {"lumenport-panel", Info}},
                   std::nullopt, Trace, {}, "xxxxx.xx"},
        FilterCase{"lumenport=  Warn  ",
                   {{NAMELESS, Error}, {"lumenport", Warn}, {"lumenport-panel", Info}},
                   std::nullopt, Info, {}, "xx..x.xx"},
        // The longer name decides, whichever comes first in the text.
        FilterCase{"lumen=off,lumenport=info",
                   {{NAMELESS, Error}, {"lumen", Off}, {"lumenport", Info}, {"lumenport-panel", Info}},
                   std::nullopt, Info, {}, "xxx.x.xx"},
        FilterCase{"lumenport=off,lumen=info",
                   {{NAMELESS, Error}, {"lumen", Info}, {"lumenport", Off}, {"lumenport-panel", Info}},
                   std::nullopt, Info, {}, "....x..."},
        FilterCase{"lumenport", {{NAMELESS, Error}, {"lumenport", Trace}, {"lumenport-panel", Info}},
                   std::nullopt, Trace, {}, "xxxxx.xx"},
        FilterCase{"lumenport=", {{NAMELESS, Error}, {"lumenport", Trace}, {"lumenport-panel", Info}},
                   std::nullopt, Trace, {}, "xxxxx.xx"},
        // "lumenport" is a prefix of the panel target: the panel's own directive,
        // being longer, still decides for it.
        FilterCase{"lumenport-panel=off", {{NAMELESS, Error}, {"lumenport-panel", Off}}, std::nullopt, Error, {},
                   "x.....xx"},
        FilterCase{"lumenport-panel=trace,error", {{NAMELESS, Error}, {"lumenport-panel", Trace}}, std::nullopt,
                   Trace, {}, "x...xxxx"},
        // An empty name is a name: a directive for every target, of the same length
        // as the nameless one. Sorting keeps them in the order they were set, so the
        // nameless default (set after it) is the one found first from the end.
        FilterCase{"=info", {{""s, Info}, {NAMELESS, Error}, {"lumenport-panel", Info}}, std::nullopt, Info, {},
                   "x...x.xx"}));

TEST(FilterApply, ReplacesInPlaceAndResetsTheMessageFilter) {
  Filter filter;
  std::vector<std::string> warnings;
  filter.apply("b,a=warn,error/first", warnings);
  filter.apply("b=off,c", warnings);
  EXPECT_TRUE(warnings.empty());
  // "b" keeps its place, "c" is appended; unsorted until sort() is called.
  EXPECT_EQ(filter.directives, (Directives{{"b"s, Off}, {"a"s, Warn}, {NAMELESS, Error}, {"c"s, Trace}}));
  // The second text has no "/": it takes the earlier message filter away.
  EXPECT_EQ(filter.message_filter, std::nullopt);

  filter.apply("x/y/z", warnings);
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_EQ(filter.directives.size(), 4u);
}

// set and apply add directives the same way: each replaces in place what the
// other added under the same name, the nameless one included.
TEST(FilterSet, ReplacesWhatApplyAddedAndTheOtherWayRound) {
  Filter filter;
  std::vector<std::string> warnings;
  filter.set({"b"s, Off});
  filter.set({NAMELESS, Warn});
  filter.apply("a,b=info,error", warnings);
  filter.set({"a"s, Debug});
  filter.set({NAMELESS, Trace});
  filter.set({"c"s, Info});
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(filter.directives, (Directives{{"b"s, Info}, {NAMELESS, Trace}, {"a"s, Debug}, {"c"s, Info}}));
}

TEST(FilterPasses, NoDirectiveForTheTargetDropsTheRecord) {
  Filter filter;
  filter.set({"lumenport"s, Trace});
  EXPECT_TRUE(filter.passes(Trace, "lumenport", "m"));
  EXPECT_FALSE(filter.passes(Error, "other", "m"));
  // Prefix comparison is byte-exact.
  EXPECT_FALSE(filter.passes(Error, "Lumenport", "m"));
  EXPECT_FALSE(Filter{}.passes(Error, "lumenport", "m"));
}

TEST(FilterPasses, MessageFilterIsACaseSensitiveSubstring) {
  Filter filter;
  filter.set({NAMELESS, Trace});
  filter.message_filter = "LED";
  EXPECT_TRUE(filter.passes(Error, "lumenport", "slider LED data"));
  EXPECT_TRUE(filter.passes(Error, "lumenport", "LED"));
  EXPECT_FALSE(filter.passes(Error, "lumenport", "slider led data"));
  EXPECT_FALSE(filter.passes(Error, "lumenport", "LE D"));
}

TEST(ParseStyle, OnlyTheThreeLowerCaseWords) {
  const std::pair<std::string_view, Style> cases[] = {
      {"auto", Style::Auto},   {"always", Style::Always}, {"never", Style::Never},
      {"Always", Style::Auto}, {"", Style::Auto},         {"x", Style::Auto},
  };
  for (const auto& [text, style] : cases) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(parse_style(text), style);
  }
}

// ---- record text --------------------------------------------------------------

TEST(Quoted, EscapesLikeAStringLiteral) {
  const std::pair<std::string, std::string> cases[] = {
      {"Device not found.", R"("Device not found.")"},
      {"", R"("")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\games\)", R"("C:\\games\\")"},
      {"it's", R"("it's")"},
      // A shared-block failure names its backing file: a user's temporary folder
      // keeps the letters of the user's name.
      {"C:\\Users\\Zo\xc3\xab \xe5\xb1\xb1\xe7\x94\xb0\\AppData\\Local\\Temp\\lumenport-shmem",
       "\"C:\\\\Users\\\\Zo\xc3\xab \xe5\xb1\xb1\xe7\x94\xb0\\\\AppData\\\\Local\\\\Temp\\\\lumenport-shmem\""},
      {"a\0b"s, R"("a\0b")"},
      {"\t\n\r", R"("\t\n\r")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x8e\xb5", "\"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x8e\xb5\""},
      {"a\xe2\x80\x8b" "b", R"("a\u{200b}b")"},
      {"\xc2\x85|\xc2\xad|\xe2\x80\xa8|\xe2\x81\xa6|\xef\xbb\xbf", R"("\u{85}|\u{ad}|\u{2028}|\u{2066}|\u{feff}")"},
      {"\xef\xb7\x90|\xef\xbf\xbe|\xf4\x8f\xbf\xbf", R"("\u{fdd0}|\u{fffe}|\u{10ffff}")"},
      // Ill-formed UTF-8 becomes U+FFFD, one per maximal ill-formed piece; the
      // byte that ends a broken sequence is read again as a start.
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"\xe2\x82" "x", "\"\xef\xbf\xbd" "x\""},
      {"\xe2\x82\"", "\"\xef\xbf\xbd\\\"\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xf0\x9f\x8e", "\"\xef\xbf\xbd\""},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(log::quoted(text), expected);
  }
}

TEST(Quoted, AppendsToWhatIsThere) {
  std::string out = "Could not initialize controller: ";
  append_quoted(out, "Device not found.");
  EXPECT_EQ(out, R"(Could not initialize controller: "Device not found.")");
}

TEST(FormatLine, LevelTargetArrowMessage) {
  const std::pair<std::uint32_t, std::string> cases[] = {
      {Error, "ERROR lumenport -> m\n"}, {Warn, "WARN lumenport -> m\n"},   {Info, "INFO lumenport -> m\n"},
      {Debug, "DEBUG lumenport -> m\n"}, {Trace, "TRACE lumenport -> m\n"},
  };
  for (const auto& [level, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(format_line(level, "lumenport", "m"), expected);
  }
  EXPECT_EQ(format_line(Error, "lumenport", "Could not initialize controller: " + log::quoted("Device not found.")),
            "ERROR lumenport -> Could not initialize controller: \"Device not found.\"\n");
}

// ---- output -------------------------------------------------------------------

// Points a standard stream's descriptor at a temporary file (or at a given
// descriptor, or at nothing) until take() puts the original back.
class FdCapture {
 public:
  enum class Mode { File, Closed, Full };

  explicit FdCapture(int fd, Mode mode = Mode::File) : fd_(fd) {
    std::fflush(fd == 1 ? stdout : stderr);
    saved_ = ::dup(fd_);
    if (mode == Mode::File) {
      char path[] = "/tmp/logging_test_XXXXXX";
      file_ = ::mkstemp(path);
      ::unlink(path);
      ::dup2(file_, fd_);
    } else if (mode == Mode::Full) {
      int full = ::open("/dev/full", O_WRONLY);
      ::dup2(full, fd_);
      ::close(full);
    } else {
      ::close(fd_);
    }
  }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;
  ~FdCapture() { restore(); }

  // What has reached the file so far, leaving the capture in place.
  std::string peek() const {
    std::string text;
    if (file_ < 0) return text;
    char chunk[65536];
    ssize_t got;
    for (off_t at = 0; (got = ::pread(file_, chunk, sizeof chunk, at)) > 0; at += got) {
      text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
  }

  // Restores the descriptor and returns what reached the file.
  std::string take() {
    std::fflush(fd_ == 1 ? stdout : stderr);
    restore();
    std::string text = peek();
    if (file_ >= 0) {
      ::close(file_);
      file_ = -1;
    }
    return text;
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
    }
  }

  int fd_;
  int saved_ = -1;
  int file_ = -1;
};

// Collects every debugger output string while it lives.
class DebugCapture {
 public:
  DebugCapture() { platform::set_debug_output_hook(&DebugCapture::hook, this); }
  ~DebugCapture() { platform::set_debug_output_hook(nullptr, nullptr); }
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> guard(lock_);
    return texts_;
  }

 private:
  static void hook(const char* text, void* context) {
    auto* self = static_cast<DebugCapture*>(context);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->texts_.emplace_back(text);
  }
  std::mutex lock_;
  std::vector<std::string> texts_;
};

using Texts = std::vector<std::string>;

TEST(LineQueue, ALineReachesBothOutputsOnce) {
  DebugCapture debug;
  FdCapture out(1);
  LineQueue queue;
  const std::string line = "ERROR lumenport -> first\n";
  queue.submit(std::string(line), Error);
  const bool written = queue.flush(5000);
  const std::string text = out.take();
  EXPECT_TRUE(written);
  EXPECT_EQ(text, line);
  EXPECT_EQ(debug.texts(), Texts{line});
}

TEST(LineQueue, BytesWithAZeroSkipTheDebugger) {
  DebugCapture debug;
  FdCapture out(1);
  LineQueue queue;
  const std::string line = "ERROR lumenport -> a\0b\n"s;
  queue.submit(std::string(line), Error);
  const bool written = queue.flush(5000);
  const std::string text = out.take();
  EXPECT_TRUE(written);
  EXPECT_EQ(text, line);
  EXPECT_TRUE(debug.texts().empty());
}

// A process without a console: standard output takes everything and drops it,
// and the debugger still gets the line.
TEST(LineQueue, ClosedStandardOutputStillReachesTheDebugger) {
  DebugCapture debug;
  const std::string line = "ERROR lumenport -> no console\n";
  bool written;
  {
    FdCapture closed(1, FdCapture::Mode::Closed);
    LineQueue queue;
    queue.submit(std::string(line), Error);
    written = queue.flush(5000);
  }
  EXPECT_TRUE(written);
  EXPECT_EQ(debug.texts(), Texts{line});
}

TEST(Logger, AFailedWriteLosesOnlyThatRecord) {
  Filter filter;
  filter.set({NAMELESS, Trace});
  Logger logger(std::move(filter));
  DebugCapture debug;
  std::int64_t failed;
  {
    FdCapture full(1, FdCapture::Mode::Full);
    failed = platform::write_standard_output("x\n", 2);
    logger.log(Error, "lumenport", "lost");
    logger.flush();
  }
  FdCapture out(1);
  logger.log(Error, "lumenport", "kept");
  logger.flush();
  std::string text = out.take();
  EXPECT_EQ(failed, -1);
  EXPECT_EQ(text, "ERROR lumenport -> kept\n");
  EXPECT_EQ(debug.texts(), (Texts{"ERROR lumenport -> lost\n", "ERROR lumenport -> kept\n"}));
}

TEST(Logger, DroppedRecordsWriteNothing) {
  std::vector<std::string> warnings;
  Logger logger(build_filter(nullptr, warnings));
  DebugCapture debug;
  FdCapture out(1);
  logger.log(Info, "lumenport", "Input thread started");
  logger.log(Info, "lumenport-panel", "Panel attached");
  logger.flush();
  std::string text = out.take();
  EXPECT_EQ(text, "INFO lumenport-panel -> Panel attached\n");
  EXPECT_EQ(debug.texts(), Texts{"INFO lumenport-panel -> Panel attached\n"});
}

TEST(Logger, ConcurrentRecordsStayWholeLines) {
  constexpr int THREADS = 8;
  constexpr int RECORDS = 2000;
  Filter filter;
  filter.set({NAMELESS, Trace});
  Logger logger(std::move(filter));

  auto message = [](int thread, int record) {
    return "thread " + std::to_string(thread) + " record " + std::to_string(record) + " " +
           std::string(static_cast<std::size_t>(record % 97), static_cast<char>('a' + thread));
  };

  DebugCapture debug;
  FdCapture out(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < RECORDS; ++r) logger.log(r % 2 ? Info : Error, "lumenport", message(t, r));
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(logger.flush());
  std::string text = out.take();

  // Every line is one of the records, whole and once; a record that found the
  // queue full is counted in a dropped-count record instead (none are expected
  // while the output moves, but a slow scheduler may cause some).
  std::map<std::string, int> expected;
  for (int t = 0; t < THREADS; ++t) {
    for (int r = 0; r < RECORDS; ++r) expected[format_line(r % 2 ? Info : Error, "lumenport", message(t, r))] = 1;
  }
  const std::string dropped_prefix = "lumenport -> Dropped ";
  std::map<std::string, int> lines;
  std::uint64_t dropped = 0;
  std::size_t start = 0;
  for (std::size_t feed; (feed = text.find('\n', start)) != std::string::npos; start = feed + 1) {
    std::string line = text.substr(start, feed + 1 - start);
    if (const std::size_t at = line.find(dropped_prefix); at != std::string::npos && at <= 6) {
      const std::uint64_t count = std::stoull(line.substr(at + dropped_prefix.size()));
      // At the level of the records it stands for: Error when any of them was.
      EXPECT_TRUE(line == format_line(Error, "lumenport", dropped_message(count)) ||
                  line == format_line(Info, "lumenport", dropped_message(count)))
          << line;
      dropped += count;
    } else {
      ++lines[line];
    }
  }
  EXPECT_EQ(start, text.size()) << "text after the last line feed";
  std::printf("%llu of %zu records dropped\n", static_cast<unsigned long long>(dropped), expected.size());
  for (const auto& [line, count] : lines) {
    EXPECT_EQ(count, 1) << line;
    EXPECT_EQ(expected.count(line), 1u) << line;
  }
  EXPECT_EQ(lines.size() + dropped, expected.size()) << dropped << " dropped";
  EXPECT_EQ(dropped, logger.output().dropped_total());

  std::map<std::string, int> debug_lines;
  for (const std::string& piece : debug.texts()) {
    if (piece.find(dropped_prefix) == std::string::npos) ++debug_lines[piece];
  }
  EXPECT_TRUE(debug_lines == lines) << debug_lines.size() << " distinct debugger texts";
}

// As the process ends (Windows has stopped the writer thread wherever it was), a
// debugger that has held the writer on one line for longer than STUCK_MS is not
// taking output: the lines still reach standard output, with no further wait on
// the debugger. The writer stays in the debugger for good, as a stopped thread
// would; the process of the test case ends with it.
TEST(LineQueueAtTheEnd, ADebuggerThatHeldALineIsLeftOut) {
  struct Parked {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    std::atomic<int> calls{0};
  };
  auto* parked = new Parked;  // never freed: the writer stays inside it
  platform::set_debug_output_hook(
      [](const char*, void* context) {
        auto* debugger = static_cast<Parked*>(context);
        if (debugger->calls.fetch_add(1) > 0) return;
        std::unique_lock<std::mutex> guard(debugger->lock);
        debugger->entered = true;
        debugger->changed.notify_all();
        debugger->changed.wait(guard, [] { return false; });
      },
      parked);
  auto line = [](int k) { return format_line(Error, TARGET, "record " + std::to_string(k)); };
  FdCapture out(1);
  auto* queue = new LineQueue;  // never destroyed: its writer never ends
  queue->submit(line(0), Error);
  {
    std::unique_lock<std::mutex> guard(parked->lock);
    parked->changed.wait(guard, [&] { return parked->entered; });
  }
  for (int k = 1; k <= 5; ++k) queue->submit(line(k), Error);
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * LineQueue::STUCK_MS));
  queue->write_out_here();
  const int calls = parked->calls.load();
  platform::set_debug_output_hook(nullptr, nullptr);
  const std::string text = out.take();

  std::string expected;
  for (int k = 0; k <= 5; ++k) expected += line(k);
  EXPECT_EQ(text, expected);
  EXPECT_EQ(calls, 1) << "the debugger was given more lines";
}

// A long variable of distinct names, with later directives that rename levels:
// each name keeps the place of its first mention and the level of its last.
TEST(BuildFilter, ALongVariableKeepsEveryNameOnceInItsPlace) {
  constexpr int NAMES = 20000;
  std::string text;
  for (int n = 0; n < NAMES; ++n) text += "t" + std::to_string(n) + "=info,";
  text += "t7=off,t19999=error,lumenport-panel=warn,debug,t123";
  std::vector<std::string> warnings;
  Filter filter = build_filter(text.c_str(), warnings);
  EXPECT_TRUE(warnings.empty());

  Directives expected{{NAMELESS, Debug}};
  // Ordered by length, the order of first mention kept among equal lengths.
  for (std::size_t length = 2; length <= 6; ++length) {
    for (int n = 0; n < NAMES; ++n) {
      std::string name = "t" + std::to_string(n);
      if (name.size() != length) continue;
      std::uint32_t level = n == 7 ? Off : n == 19999 ? Error : n == 123 ? Trace : Info;
      expected.push_back({name, level});
    }
  }
  expected.push_back({std::string(PANEL_TARGET), Warn});
  EXPECT_TRUE(filter.directives == expected) << filter.directives.size() << " directives";
}

// ---- installation ---------------------------------------------------------------

// The only test that installs: the logger stays for the rest of the process.
TEST(InstallLogger, ReadsTheVariablesOnceAndServesRecord) {
  // A repeated run in the same process finds the first run's logger.
  if (process_logger().logger.load() != nullptr) GTEST_SKIP() << "the logger is installed once per process";
  {
    FdCapture out(1);
    record(Error, "before install");
    EXPECT_EQ(out.take(), "");
  }

  ::setenv(FILTER_VARIABLE, "lumenport=info,x=loud", 1);
  ::setenv(STYLE_VARIABLE, "always", 1);
  FdCapture err(2);
  install_logger();
  std::string warnings = err.take();
  ::unsetenv(FILTER_VARIABLE);
  ::unsetenv(STYLE_VARIABLE);

  EXPECT_EQ(warnings, "warning: invalid logging spec 'loud', ignoring it\n");
  EXPECT_EQ(process_logger().log_max_level.load(), static_cast<std::uint32_t>(Info));
  ASSERT_NE(process_logger().logger.load(), nullptr);
  EXPECT_EQ(process_logger().logger.load()->filter().directives,
            (Directives{{NAMELESS, Error}, {"lumenport", Info}, {"lumenport-panel", Info}}));

  int evaluated = 0;
  auto counted = [&](std::string text) {
    ++evaluated;
    return text;
  };
  FdCapture out(1);
  LUMENPORT_LOG(Info, counted("Input thread started"));
  LUMENPORT_LOG(Debug, counted("never built"));
  record(Debug, "dropped by the filter");
  flush();
  std::string text = out.take();
  EXPECT_EQ(text, "INFO lumenport -> Input thread started\n");
  EXPECT_EQ(evaluated, 1);
}

}  // namespace
}  // namespace lumenport::log

/*
 * Walks a player through a hands-on test of the controller: two buttons, six sensors, 32 cells and
 * three LED colours. controller_test_main parses the arguments, readies the terminal, captures the
 * library's output, loads the library and gives control to ControllerTest::run(). The steps loop
 * over pass(), which feeds readings of the shared block and cell changes from the slider callback
 * into Watched objects until they settle. Meanwhile the LED thread calls wanted_colours(), so what
 * it reads is atomic or behind lit_lock_. The findings left at the end decide the summary and the
 * exit code.
 */
#include "controller_test.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host.hpp"
#include "json.hpp"
#include "os.hpp"
#include "panel.hpp"
#include "platform.hpp"
#include "shared_input.hpp"
#include "text.hpp"

namespace lumenport::panel {

#if defined(_WIN32)
// A macro and not a constant, because it is joined to the string literals of the synopsis and the
// usage below.
#define TEST_LIBRARY_ARGUMENT "DLL"
#else
#define TEST_LIBRARY_ARGUMENT "LIBRARY"
#endif

const char TEST_SYNOPSIS[] =
    "lumenport-panel --test [--plain] [--json] [--step-seconds N] [--answers KEYS] [" TEST_LIBRARY_ARGUMENT "]\n";

// The numbers 32, six and 60 are typed into this text and must follow CELLS, SENSORS and the
// default of Options::step_seconds when those change.
const char TEST_USAGE[] =
    "  --test [OPTIONS] [" TEST_LIBRARY_ARGUMENT "]\n"
    "               load the library as --host does and test the controller step by\n"
    "               step: the TEST and SERVICE buttons, the six air sensors, the 32\n"
    "               slider cells, the LEDs in red, green and blue; s skips a step, q or\n"
    "               Ctrl+C ends the test. Exit code 1 when anything was not seen, stuck,\n"
    "               noisy or failed\n"
    "    --plain|--json    plain lines instead of the live view, or only the summary\n"
    "                      as one JSON object\n"
    "    --step-seconds N  the time limit of each step (default 60)\n"
    "    --answers KEYS    the answers to the LED questions instead of keys: y (shown),\n"
    "                      n (not shown) or s (skipped), one for each colour\n";

namespace {

using namespace std::chrono_literals;

// A change closer than this to the start of the test counts as a reading
// from the start: an input that reads on so early and never lets go is stuck.
constexpr auto START_GRACE = 500ms;
// More changes than this within one second, and an input is noisy: a finger
// makes a few a second at most, a loose contact or interference hundreds.
constexpr std::size_t NOISY_CHANGES = 20;
constexpr auto NOISY_SPAN = 1s;
// How long an LED colour is sent before its question is asked: at least two
// updates.
constexpr std::uint64_t FRAMES_BEFORE_QUESTION = 6;
// Sensor s is bit s of the block's sensor field, so bits 0 to 5 are read.
constexpr unsigned SENSORS = 6;
constexpr std::size_t CELLS = zidozuze_v1::SLIDER_CELLS;

// What parse() makes of the command line. With neither plain nor json set, the test runs in the
// live view.
struct Options {
  // Empty until a library is named; controller_test_main then fills in the default path.
  std::string library;
  bool plain = false;
  bool json = false;
  // Kept between 1 and 3600 by parse(). It limits an input step as a whole but applies to each LED
  // question separately.
  double step_seconds = 60;
  // When set, the keyboard is not read at all, so s and q do nothing and only an interrupt, a
  // failed write or the time limits cut the test short.
  std::optional<std::string> answers;
};

// One input the test follows: a button, a sensor or a cell.
class Watched {
 public:
  // Only the pointers to the two words are kept, so they must outlive the object; the callers pass
  // string literals.
  Watched(std::string name, const char* on_word, const char* off_word)
      : name_(std::move(name)), on_word_(on_word), off_word_(off_word) {}

  // The input read `on` at `at`; a line's text for a new finding, or empty.
  std::string observe(bool on, Clock::time_point at, Clock::time_point start) {
    // on_ starts as false, so an input that is off from the start makes no change, while one that
    // is on at its first reading makes its first change there.
    if (on == on_) return {};
    on_ = on;
    // Stored before the count goes up: the first change goes to slot 0, the 21st to slot 20, and
    // the 22nd overwrites slot 0.
    times_[changes_ % times_.size()] = at;
    ++changes_;
    // The ring holds 21 times and the current one is already in it, so this slot is the change 20
    // before it, the oldest kept. At the 21st change the slot is (21 - 1 - 20) % 21 = 0, the first
    // change; if the two lie one second or less apart, the input is noisy. The mark is never taken
    // back and is reported once.
    if (!noisy_ && changes_ > NOISY_CHANGES && at - times_[(changes_ - 1 - NOISY_CHANGES) % times_.size()] <= NOISY_SPAN) {
      noisy_ = true;
      return name_ + " is noisy: more than " + std::to_string(NOISY_CHANGES) + " changes within a second";
    }
    if (on && !seen_on_) {
      seen_on_ = true;
      // Judged on the first change to on only: first on 300 ms after the start counts as on from
      // the start, 700 ms after it does not.
      on_from_start_ = at - start <= START_GRACE;
      return name_ + " " + on_word_;
    }
    // Only the first release after the first on is reported. Later changes return no text but
    // still count towards noise.
    if (!on && seen_on_ && !seen_off_) {
      seen_off_ = true;
      return name_ + " " + off_word_;
    }
    return {};
  }

  // Seen on and off again, or found noisy: nothing more to wait for.
  bool settled() const { return noisy_ || (seen_on_ && seen_off_); }
  bool noisy() const { return noisy_; }
  // A release ends this state, so a button held down while the test began is stuck only until it
  // is let go.
  bool stuck() const { return !noisy_ && on_from_start_ && !seen_off_; }
  bool on() const { return on_; }
  // What was not seen of a healthy input ("touched", "released"); empty when
  // it was all seen, or when it is stuck or noisy instead.
  std::vector<std::string> missing() const {
    // Noisy and stuck inputs are reported under those names, so listing them here too would count
    // them twice.
    if (noisy_ || stuck()) return {};
    std::vector<std::string> words;
    // A cell never touched gives both words; one touched and still held gives only "released".
    if (!seen_on_) words.push_back(on_word_);
    if (!seen_off_) words.push_back(off_word_);
    return words;
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  const char* on_word_;
  const char* off_word_;
  bool on_ = false;
  bool seen_on_ = false;
  bool seen_off_ = false;  // off again after on
  bool on_from_start_ = false;
  bool noisy_ = false;
  std::array<Clock::time_point, NOISY_CHANGES + 1> times_{};  // of the latest changes, a ring
  // The count of all changes so far, not a slot; it is reduced modulo the ring's size where it is
  // used.
  std::size_t changes_ = 0;
};

enum class StepKind { Buttons, Sensors, Cells, Leds };
// Pending is a step that has not finished. Problems covers a step that ran out of time as well as
// one with a noisy input or a colour not shown.
enum class Outcome { Pending, Passed, Problems, Skipped };

struct Step {
  StepKind kind;
  const char* name;
  // The instruction to the player, in the plain step line and in the live view.
  const char* asks;
  Outcome outcome = Outcome::Pending;
};

struct LedColour {
  const char* name;
  std::array<std::uint8_t, 3> rgb;  // the host's red, green, blue
};
// The order in which the colours are shown, and so the order in which the letters of --answers are
// used up and answers_ is filled.
constexpr std::array<LedColour, 3> LED_COLOURS = {{{"red", {0xFF, 0, 0}}, {"green", {0, 0xFF, 0}}, {"blue", {0, 0, 0xFF}}}};
// None comes first so that the zeroed answers_ array starts as not answered.
enum class Answer { None, Shown, NotShown, Skipped };

// The slider's bytes are red, green, blue for one LED after the other, so byte i takes component i
// % 3: byte 4 is the green of the second LED.
Colours all_in(std::array<std::uint8_t, 3> rgb) {
  Colours c;
  for (std::size_t i = 0; i < c.slider.size(); ++i) c.slider[i] = rgb[i % 3];
  fill_board(c.board0, rgb);
  fill_board(c.board1, rgb);
  return c;
}

class ControllerTest {
 public:
  // Keeps references to both arguments, so they must outlive the test. An input's place in its
  // vector is its bit or cell number, and the steps run in the order given here.
  ControllerTest(const Options& options, const HostLibrary& library) : options_(options), library_(library) {
    for (const char* button : {"test button", "service button"}) buttons_.emplace_back(button, "pressed", "released");
    for (unsigned s = 0; s < SENSORS; ++s) sensors_.emplace_back("sensor " + std::to_string(s), "blocked", "clear");
    for (std::size_t c = 0; c < CELLS; ++c) cells_.emplace_back("cell " + std::to_string(c), "touched", "released");
    steps_ = {{StepKind::Buttons, "buttons", "press and release TEST, then SERVICE"},
              {StepKind::Sensors, "sensors", "block and clear each of the six air sensors"},
              {StepKind::Cells, "cells", "touch and release each of the 32 slider cells"},
              {StepKind::Leds, "leds", "say whether each colour shows on every LED"}};
  }

  // Starts the library, runs the steps, puts everything back and prints the summary. Gives 0 when
  // the test passed and 1 when it failed or standard output could not be written. It is meant to
  // be called once for an object, as steps, inputs and answers are not reset.
  int run() {
    const HostExports& x = library_.exports;
    // Taken before the library starts, so the time slider_init and led_init need is already part
    // of START_GRACE.
    start_ = Clock::now();
    x.slider_init();
    x.led_init();
    x.slider_start(on_slider);
    // Runs from here through all the steps, so the slider lights follow the player's touches
    // during the button and sensor steps too.
    leds_.start(x, [this] { return wanted_colours(); });
    if (!options_.answers) os::enter_keys();
    // enter_screen() stands first so that it is called whatever output_ok_ says.
    if (live()) output_ok_ = os::enter_screen() && output_ok_;
    // pass() sleeps one millisecond at a time, so the finer timer is wanted just while the steps
    // run.
    platform::raise_timer_resolution();
    const bool ended = run_steps();
    platform::restore_timer_resolution();
    // The sender must stop before the dark colours go out below, or a later frame of its own could
    // light the LEDs again.
    leds_.stop();
    x.slider_stop();
    send_colours(x, Colours{});
    if (live()) os::leave_screen();
    os::leave_terminal();
    // Takes the lines the library wrote while it was stopping, before the summary is printed.
    forward_library_output();
    // A test ended early leaves the current and later steps Pending. They become Skipped, so their
    // inputs are not listed as unseen and do not fail the test.
    if (!ended) {
      for (Step& step : steps_) {
        if (step.outcome == Outcome::Pending) step.outcome = Outcome::Skipped;
      }
    }
    const bool passed = summarise();
    os::end_capture();
    // Checked after summarise(), since the summary itself may be the write that fails. This
    // outranks a passed test.
    if (!output_ok_) {
      os::write_error("lumenport-panel: cannot write to standard output\n");
      return 1;
    }
    return passed ? 0 : 1;
  }

 private:
  bool live() const { return !options_.plain && !options_.json; }
  // After the first failed write, output_ok_ stays false and further text is dropped; pass() sees
  // the flag and ends the test.
  void out(const std::string& text) { output_ok_ = output_ok_ && os::write_out(text); }
  // A progress line of the plain form.
  void say(const std::string& text) {
    if (options_.plain) out(text + "\n");
  }

  // ---- the steps -----------------------------------------------------------------

  // Every step in turn; false when the player (or an interrupt) ended the test.
  bool run_steps() {
    // current_ is a member because frame() reads it. The view is drawn only from pass(), inside
    // this loop, so it is a valid index there.
    for (current_ = 0; current_ < steps_.size(); ++current_) {
      Step& step = steps_[current_];
      step_began_ = Clock::now();
      say("step " + std::to_string(current_ + 1) + " of " + std::to_string(steps_.size()) + ": " + step.name +
          ", " + step.asks + " (" + seconds_text(options_.step_seconds) + " s)");
      const bool ended = step.kind == StepKind::Leds ? run_led_step(step) : run_input_step(step);
      // The step keeps its Pending outcome here; run() turns it into Skipped.
      if (!ended) return false;
      say(step.name + std::string(": ") + outcome_text(step));
    }
    return true;
  }

  // Worked out anew at each call from step_began_, which is how the LED step gives every question
  // a fresh limit.
  Clock::time_point deadline() const {
    return step_began_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.step_seconds));
  }

  // Follows the input until every input of the step has settled, the time is
  // up or the player skips it; false when the test was ended.
  bool run_input_step(Step& step) {
    for (;;) {
      if (!pass()) return false;
      // Looked at before the settled check, so an s pressed in the pass where the last input
      // settles still skips the step.
      if (key_ == 's') {
        step.outcome = Outcome::Skipped;
        return true;
      }
      const std::vector<Watched>& group = group_of(step.kind);
      // pass() follows all the inputs during every step, so cells touched during the buttons step
      // already count and a step may finish in its first pass.
      const bool settled = std::all_of(group.begin(), group.end(), [](const Watched& w) { return w.settled(); });
      if (settled || Clock::now() >= deadline()) {
        // A noisy input settles, so it does not hold the step up until the time limit, but it
        // keeps the step from passing. An input still unsettled means the time ran out.
        step.outcome = std::all_of(group.begin(), group.end(),
                                   [](const Watched& w) { return w.settled() && !w.noisy(); })
                           ? Outcome::Passed
                           : Outcome::Problems;
        return true;
      }
    }
  }

  // Each colour on every LED, and the player's answer to it.
  bool run_led_step(Step& step) {
    for (std::size_t i = 0; i < LED_COLOURS.size(); ++i) {
      // Set before showing_, so that the LED thread never finds showing_ true with a colour not
      // chosen yet.
      colour_ = i;
      showing_.store(true);
      // Taken once the new colour is set, so the frames counted from here follow the change: set
      // at frame 100, the question comes at frame 106 or later.
      const std::uint64_t frames_at_set = leds_.frames();
      answer_ = Answer::None;
      question_ = std::string("Do all 31 slider LEDs and both boards show ") + LED_COLOURS[i].name +
                  "? y yes, n no, s skip";
      bool asked = false;
      while (answer_ == Answer::None) {
        if (!pass()) return false;
        if (!asked && leds_.frames() >= frames_at_set + FRAMES_BEFORE_QUESTION) {
          asked = true;
          say(question_);
        }
        // Keys pressed before the question is asked are dropped, and letters of --answers are not
        // used up before then.
        if (asked) answer_ = take_answer();
        // Time up leaves the answer at None, which counts as a problem, and the next colour
        // follows. With the default of 60 seconds, three unanswered questions take about three
        // minutes.
        if (answer_ == Answer::None && Clock::now() >= deadline()) break;
      }
      answers_[i] = answer_;
      step_began_ = Clock::now();  // each question has its own time
    }
    showing_.store(false);
    question_.clear();
    const bool any_problem = std::any_of(answers_.begin(), answers_.end(),
                                         [](Answer a) { return a == Answer::None || a == Answer::NotShown; });
    // Skipped only when all three colours were. With the answers y, s, y the step passes, and
    // findings() lists "leds green" as skipped.
    const bool all_skipped =
        std::all_of(answers_.begin(), answers_.end(), [](Answer a) { return a == Answer::Skipped; });
    step.outcome = any_problem ? Outcome::Problems : all_skipped ? Outcome::Skipped : Outcome::Passed;
    return true;
  }

  // Turns the key of this pass, or the next letter of --answers, into an answer; other keys leave
  // the question open.
  Answer take_answer() {
    char key = key_;
    if (options_.answers) {
      // Each call uses up one letter. With "yn" the third colour finds none left, gets 0 on every
      // pass and waits until its time is up.
      key = next_answer_ < options_.answers->size() ? (*options_.answers)[next_answer_++] : 0;
    }
    switch (key) {
      case 'y': return Answer::Shown;
      case 'n': return Answer::NotShown;
      case 's': return Answer::Skipped;
      default: return Answer::None;
    }
  }

  // One pass, about a millisecond: the library's output, a key, the block's
  // buttons and sensors, the cells' changes, the live view. False when the
  // test was ended.
  bool pass() {
    platform::sleep_ms(1);
    forward_library_output();
    // Cleared on every pass, so a key acts once and is not seen again by a later step or question.
    key_ = 0;
    if (!options_.answers) key_ = os::read_key();
    // A failed write ends the test just as q does; run() then reports it and returns 1.
    if (key_ == 'q' || os::interrupted() || !output_ok_) return false;
    const Clock::time_point now = Clock::now();
    follow_block(now);
    follow_cells();
    // next_frame_ starts at the clock's zero, so the first pass draws at once; after that the view
    // is redrawn no more than once in a FRAME_PERIOD.
    if (live() && now >= next_frame_) {
      next_frame_ = now + FRAME_PERIOD;
      draw(now);
    }
    return true;
  }

  // The buttons and sensors from the controller's report in the shared block:
  // the controller's own, without the keyboard's test and service keys that the
  // game's poll adds.
  void follow_block(Clock::time_point now) {
    // Tried again on each pass until the block can be opened. Until then the buttons and sensors
    // have no readings and stay unseen.
    if (!block_) {
      auto opened = shared_block::SharedInputHandle::open_read_only(shared_block::SHARED_INPUT_ID,
                                                                     shared_block::SHARED_INPUT_SIZE);
      if (!opened) return;
      block_.emplace(std::move(opened).value());
    }
    std::optional<Bytes> raw = os::read_block(*block_);
    // Without a reading in this pass, the inputs keep their last state and no change is recorded.
    if (!raw) return;
    shown_ = decode(*raw).input;
    observe(buttons_[0], (shown_.buttons & HOST_TEST_BUTTON) != 0, now);
    observe(buttons_[1], (shown_.buttons & HOST_SERVICE_BUTTON) != 0, now);
    for (unsigned s = 0; s < SENSORS; ++s) observe(sensors_[s], ((shown_.sensors >> s) & 1u) != 0, now);
  }

  // Every change of the cells the slider callback saw, in order.
  void follow_cells() {
    take_cell_changes(changes_);
    for (const CellChange& change : changes_) {
      // Uses the time the change itself carries, not the time of this pass, so several changes
      // fetched together are still spaced correctly for the noise check. Cells that did not change
      // return at once.
      for (std::size_t c = 0; c < CELLS; ++c) observe(cells_[c], change.cells[c] != 0, change.at);
      // Needed because wanted_colours() reads touched_ and seen_ on the LED thread. cells_ itself
      // is used only by the main loop and needs no lock.
      std::lock_guard<std::mutex> lock(lit_lock_);
      for (std::size_t c = 0; c < CELLS; ++c) {
        touched_[c] = change.cells[c] != 0;
        seen_[c] = cells_[c].settled() || seen_[c];
      }
    }
    if (!changes_.empty()) shown_.cells = changes_.back().cells;
  }

  // The state is recorded in every form, but the finding's text is printed only in the plain one.
  void observe(Watched& watched, bool on, Clock::time_point at) {
    const std::string finding = watched.observe(on, at, start_);
    if (!finding.empty()) say("seen " + finding);
  }

  // Leds has no inputs and would get the cells through the default case, so the callers deal with
  // that kind before they come here.
  const std::vector<Watched>& group_of(StepKind kind) const {
    switch (kind) {
      case StepKind::Buttons: return buttons_;
      case StepKind::Sensors: return sensors_;
      default: return cells_;
    }
  }

  // ---- the LEDs ------------------------------------------------------------------

  // On the LED thread. Slider LED n lights for cell n (31 LEDs for cells 0 to
  // 30): white while touched, green once seen touched and released; cell 31
  // has no LED of its own, so both boards show it. The LED step shows its
  // colour everywhere.
  Colours wanted_colours() {
    // Returns before taking the lock, as the colour step needs only the two atomics.
    if (showing_.load()) return all_in(LED_COLOURS[colour_.load()].rgb);
    constexpr std::array<std::uint8_t, 3> WHITE = {0xFF, 0xFF, 0xFF}, GREEN = {0, 0xFF, 0}, DARK = {0, 0, 0};
    std::lock_guard<std::mutex> lock(lit_lock_);
    // Reads the shared arrays, so it may be used only while the lock above is held. Touched goes
    // before seen, so a finished cell turns white again under a finger.
    auto shade = [&](std::size_t cell) { return touched_[cell] ? WHITE : seen_[cell] ? GREEN : DARK; };
    Colours c;
    for (std::size_t led = 0; led < zidozuze_v1::SLIDER_LEDS; ++led) {
      const auto rgb = shade(led);
      // LED 4 takes bytes 12 to 14.
      std::copy(rgb.begin(), rgb.end(), c.slider.begin() + static_cast<std::ptrdiff_t>(3 * led));
    }
    fill_board(c.board0, shade(CELLS - 1));
    fill_board(c.board1, shade(CELLS - 1));
    return c;
  }

  // ---- the view ------------------------------------------------------------------

  static std::string seconds_text(double seconds) { return std::to_string(static_cast<long long>(seconds)); }

  // The words for a step in the plain lines, the live view and the text summary. Only Problems
  // goes on below the switch to name what went wrong.
  std::string outcome_text(const Step& step) const {
    switch (step.outcome) {
      case Outcome::Passed: return "passed";
      case Outcome::Skipped: return "skipped";
      case Outcome::Pending: return "not run";
      case Outcome::Problems: break;
    }
    std::vector<std::string> parts;
    if (step.kind == StepKind::Leds) {
      for (std::size_t i = 0; i < LED_COLOURS.size(); ++i) {
        if (answers_[i] == Answer::NotShown) parts.push_back(std::string("failed: ") + LED_COLOURS[i].name);
        if (answers_[i] == Answer::None) parts.push_back(std::string("not answered: ") + LED_COLOURS[i].name);
      }
    } else {
      const std::vector<Watched>& group = group_of(step.kind);
      for (const Watched& w : group) {
        // At most one of these three applies to an input, because stuck() is false for a noisy one
        // and missing() is empty for both.
        if (w.noisy()) parts.push_back(w.name() + " noisy");
        if (w.stuck()) parts.push_back(w.name() + " stuck");
        if (!w.missing().empty()) parts.push_back(w.name() + " not seen " + join(w.missing(), " or "));
      }
    }
    return join(parts, "; ");
  }

  static std::string join(const std::vector<std::string>& parts, const char* between) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : between) + part;
    return text;
  }

  // The cells not yet seen touched and released, '#' each, under the cells row.
  std::string unseen_cells() const {
    // One character for each cell in order, so that the position in the row is the cell's number.
    std::string text;
    for (const Watched& cell : cells_) text += cell.settled() ? '.' : '#';
    return text;
  }

  std::string waiting_for(const std::vector<Watched>& group) const {
    std::vector<std::string> names;
    for (const Watched& w : group) {
      // An unsettled input with nothing missing is a stuck one; the only thing to wait for is its
      // release. A cell never touched reads "cell 3 (touched, released)".
      if (!w.settled()) names.push_back(w.name() + " (" + join(w.missing().empty() ? std::vector<std::string>{"released"} : w.missing(), ", ") + ")");
    }
    return names.empty() ? "nothing" : join(names, ", ");
  }

  // Builds the rows of the live view from the current state without changing any of it.
  std::vector<std::string> frame(Clock::time_point now) const {
    std::vector<std::string> rows = {title() + " --test    s skips a step, q or Ctrl+C quits",
                                     row("library", library_.shown)};
    if (!library_.note.empty()) rows.push_back(row("note", library_.note));
    const Step& step = steps_[current_];
    const double left = std::max(0.0, std::chrono::duration<double>(deadline() - now).count());
    // Adding 0.999 before the fraction is dropped rounds up: 59.2 seconds left shows as 60, and 0
    // shows only when no time is left.
    rows.push_back(row("step", std::to_string(current_ + 1) + " of " + std::to_string(steps_.size()) + ": " +
                                   step.name + ", " + step.asks + "    " + seconds_text(left + 0.999) + " s left"));
    std::vector<std::string> input = input_rows(shown_, Ruler::Shown);
    rows.insert(rows.end(), input.begin(), input.end());
    rows.push_back(row("unseen", unseen_cells()));
    if (step.kind == StepKind::Leds) {
      rows.push_back(row("asks", question_.empty() ? "" : question_));
    } else {
      rows.push_back(row("waits", waiting_for(group_of(step.kind))));
    }
    rows.push_back(row("frames", std::to_string(leds_.frames()) + " LED frames sent"));
    rows.emplace_back();
    // Only the steps before the current one have an outcome to show.
    for (std::size_t i = 0; i < current_; ++i) rows.push_back(row(steps_[i].name, outcome_text(steps_[i])));
    rows.emplace_back();
    for (const std::string& line : log_rows_) rows.push_back(line);
    return rows;
  }

  // A failed draw clears output_ok_, which ends the test at the next pass.
  void draw(Clock::time_point now) {
    const TerminalSize size = os::terminal_size().value_or(TerminalSize{});
    output_ok_ = output_ok_ && os::draw_screen(screen_.draw(frame(now), size));
  }

  // The library's whole lines: between the plain lines, below the live view,
  // on standard error with --json.
  void forward_library_output() {
    // Output may arrive in the middle of a line, so what follows the last newline waits in
    // pending_: from "ab\ncd" the line "ab" goes out now and "cd" stays until its newline comes.
    pending_ += os::take_library_output();
    const std::size_t end = pending_.rfind('\n');
    if (end == std::string::npos) return;
    const std::string lines = pending_.substr(0, end + 1);
    pending_.erase(0, end + 1);
    if (options_.json) {
      os::write_error(lines);
      return;
    }
    if (options_.plain) {
      out(lines);
      return;
    }
    std::size_t from = 0;
    for (std::size_t feed = lines.find('\n'); feed != std::string::npos; feed = lines.find('\n', from)) {
      std::string line = lines.substr(from, feed - from);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      log_rows_.push_back(line);
      // Keeps the latest three lines, so the log's part of the view does not grow.
      if (log_rows_.size() > 3) log_rows_.erase(log_rows_.begin());
      from = feed + 1;
    }
  }

  // ---- the summary ---------------------------------------------------------------

  struct Findings {
    std::vector<std::pair<std::string, std::vector<std::string>>> not_seen;
    std::vector<std::string> stuck, noisy, failed, skipped;
  };

  Findings findings() {
    Findings f;
    for (const Step& step : steps_) {
      // A skipped step is listed by its name alone; what was seen of its inputs is left out, even
      // a noisy or stuck one.
      if (step.outcome == Outcome::Skipped) {
        f.skipped.push_back(step.name);
        continue;
      }
      if (step.kind == StepKind::Leds) {
        for (std::size_t i = 0; i < LED_COLOURS.size(); ++i) {
          const std::string name = std::string("leds ") + LED_COLOURS[i].name;
          if (answers_[i] == Answer::NotShown) f.failed.push_back(name);
          // Reached only when some but not all of the colours were skipped, since a step skipped
          // in full was handled above.
          if (answers_[i] == Answer::Skipped) f.skipped.push_back(name);
          if (answers_[i] == Answer::None) f.not_seen.push_back({name, {"answered"}});
        }
        continue;
      }
      for (const Watched& w : group_of(step.kind)) {
        if (w.noisy()) f.noisy.push_back(w.name());
        if (w.stuck()) f.stuck.push_back(w.name());
        if (!w.missing().empty()) f.not_seen.push_back({w.name(), w.missing()});
      }
    }
    return f;
  }

  // The summary on standard output, as text or JSON; true when it passed.
  bool summarise() {
    const Findings f = findings();
    // Skipped steps and colours do not count against the result.
    const bool passed = f.not_seen.empty() && f.stuck.empty() && f.noisy.empty() && f.failed.empty();
    const std::uint64_t frames = leds_.frames();
    if (options_.json) {
      JsonWriter json;
      json.begin_object();
      json.key("result").string(passed ? "passed" : "failed");
      json.key("not_seen").begin_array();
      for (const auto& [name, missing] : f.not_seen) {
        json.begin_object().key("name").string(name).key("missing").begin_array();
        for (const std::string& word : missing) json.string(word);
        json.end_array().end_object();
      }
      json.end_array();
      // The first pair spells out its type so that the braced ones after it can take the same; the
      // pointers avoid copying the lists.
      for (const auto& [key, names] : {std::pair<const char*, const std::vector<std::string>*>{"stuck", &f.stuck},
                                       {"noisy", &f.noisy},
                                       {"failed", &f.failed},
                                       {"skipped", &f.skipped}}) {
        json.key(key).begin_array();
        for (const std::string& name : *names) json.string(name);
        json.end_array();
      }
      json.key("steps").begin_object();
      for (const Step& step : steps_) json.key(step.name).string(outcome_word(step.outcome));
      json.end_object();
      json.key("led_frames_sent").integer(static_cast<std::int64_t>(frames));
      json.key("library").string(library_.shown);
      json.end_object();
      out(json.text() + "\n");
      return passed;
    }
    std::string text;
    if (options_.plain) text += "\n";
    for (const Step& step : steps_) text += row(step.name, outcome_text(step)) + "\n";
    std::vector<std::string> not_seen;
    for (const auto& [name, missing] : f.not_seen) not_seen.push_back(name + " (" + join(missing, ", ") + ")");
    const std::pair<const char*, std::vector<std::string>> lists[] = {
        {"not seen", not_seen}, {"stuck", f.stuck}, {"noisy", f.noisy}, {"failed", f.failed}, {"skipped", f.skipped}};
    // The text form leaves empty lists out, while the JSON above writes them as empty arrays.
    for (const auto& [label, names] : lists) {
      if (!names.empty()) text += row(label, join(names, ", ")) + "\n";
    }
    text += row("frames", std::to_string(frames) + " LED frames sent") + "\n";
    text += passed ? (f.skipped.empty() ? "passed\n" : "passed, with " + std::to_string(f.skipped.size()) + " skipped\n")
                   : "FAILED\n";
    out(text);
    return passed;
  }

  // The single word for a step in the JSON object, where the details are in the lists instead.
  static const char* outcome_word(Outcome outcome) {
    switch (outcome) {
      case Outcome::Passed: return "passed";
      case Outcome::Problems: return "failed";
      case Outcome::Skipped: return "skipped";
      case Outcome::Pending: break;
    }
    return "not run";
  }

  const Options& options_;
  const HostLibrary& library_;
  Clock::time_point start_{};
  std::vector<Watched> buttons_, sensors_, cells_;
  std::vector<Step> steps_;
  std::size_t current_ = 0;
  Clock::time_point step_began_{};
  Clock::time_point next_frame_{};
  char key_ = 0;
  std::optional<shared_block::SharedInputHandle> block_;
  GameInput shown_{};  // the controller's buttons and sensors, the cells the callback saw
  std::vector<CellChange> changes_;
  // What the LED thread lights: the cells as touched and as seen, or one colour.
  std::mutex lit_lock_;
  // Both guarded by lit_lock_. A cell in seen_ stays there, and one found noisy gets in as well,
  // because it counts as settled.
  std::array<bool, CELLS> touched_{}, seen_{};
  std::atomic<bool> showing_{false};
  std::atomic<std::size_t> colour_{0};
  std::array<Answer, LED_COLOURS.size()> answers_{};
  Answer answer_ = Answer::None;
  std::size_t next_answer_ = 0;
  std::string question_;
  // Declared after the state its callback reads, so it is destroyed before that state.
  LedSender leds_;
  std::vector<std::string> log_rows_;
  std::string pending_;
  bool output_ok_ = true;
  Screen screen_;
};

// Reads the arguments from `first` on and stops at the first bad one with a message for the user.
// An option that needs a value but stands last matches no branch of its own and is reported as
// unknown.
Result<Options, std::string> parse(int argc, char** argv, int first) {
  Options options;
  for (int i = first; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--plain") {
      options.plain = true;
    } else if (argument == "--json") {
      options.json = true;
    } else if (argument == "--step-seconds" && i + 1 < argc) {
      char* end = nullptr;
      const double seconds = std::strtod(argv[++i], &end);
      // Refuses text with no number ("abc") and text after one ("5x"). Written as !(seconds >= 1)
      // so that NaN, for which every comparison is false, is refused too.
      if (end == argv[i] || *end != '\0' || !(seconds >= 1) || seconds > 3600) {
        return failure("--step-seconds takes a number from 1 to 3600, not '" + std::string(argv[i]) + "'");
      }
      options.step_seconds = seconds;
    } else if (argument == "--answers" && i + 1 < argc) {
      const std::string_view keys = argv[++i];
      // The number of letters is not checked: missing ones leave colours unanswered, and those
      // after the third are not used.
      if (keys.empty() || keys.find_first_not_of("yns") != std::string_view::npos) {
        return failure("--answers takes the letters y, n and s, not '" + std::string(keys) + "'");
      }
      options.answers = std::string(keys);
    } else if (!argument.empty() && argument[0] != '-' && options.library.empty()) {
      options.library = std::string(argument);
    } else if (!argument.empty() && argument[0] != '-') {
      return failure("one library only, not also '" + std::string(argument) + "'");
    } else {
      return failure("unknown option '" + std::string(argument) + "'");
    }
  }
  return options;
}

}  // namespace

// Gives 2 for bad arguments or a terminal that cannot be used, 1 when the capture, the library or
// the test failed, and 0 when the test passed. Each early return first undoes what was set up
// before it.
int controller_test_main(int argc, char** argv, int first) {
  Result<Options, std::string> parsed = parse(argc, argv, first);
  if (!parsed) {
    os::write_error("lumenport-panel: bad --test arguments: " + parsed.error() + "\nusage: " + TEST_SYNOPSIS +
                    TEST_USAGE);
    return 2;
  }
  Options options = parsed.value();
  if (options.library.empty()) options.library = os::default_library_path();
  os::install_interrupt_handlers();
  const bool live = !options.plain && !options.json;
  // Done before the output is captured and the library is loaded, so that an unusable terminal is
  // reported without starting either.
  if (live) {
    if (std::optional<std::string> error = os::enter_terminal()) {
      os::write_error("lumenport-panel: " + *error + "; use --test --plain or --test --json\n");
      return 2;
    }
  }
  if (std::optional<std::string> error = os::capture_library_output()) {
    os::leave_terminal();
    os::write_error("lumenport-panel: " + *error + "\n");
    return 1;
  }
  Result<HostLibrary, LibraryFailure> opened = open_host_library(options.library, options.plain);
  // The library's own lines go to standard output, inside the JSON object with --json, while the
  // message goes to standard error in every form.
  if (!opened) {
    os::end_capture();
    os::leave_terminal();
    const LibraryFailure& failed = opened.error();
    if (options.json) {
      JsonWriter json;
      json.begin_object();
      json.key("result").string("failed");
      json.key("error").string(failed.message);
      json.key("library_lines").string(failed.out);
      json.end_object();
      os::write_out(json.text() + "\n");
    } else if (!failed.out.empty()) {
      os::write_out(failed.out);
    }
    os::write_error("lumenport-panel: " + failed.message + "\n");
    return 1;
  }
  // options and opened are locals that outlive this temporary, as its references need.
  return ControllerTest(options, opened.value()).run();
}

}  // namespace lumenport::panel

// Faults around the library while the host keeps calling it, against the emulated
// controller: an unplug under load, a temporary directory the user cannot write,
// another process holding the shared block, and another process writing garbage
// into it. Refusals, timeouts, a plain unplug and blocks left behind are covered in
// jvs_init_test, input_thread_test, led_output_test and shared_block_test; the
// controller's return in replug_test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "usb_support.hpp"
#include "child_process.hpp"
#include "exports.hpp"
#include "io_context.hpp"
#include "platform.hpp"
#include "shared_input.hpp"
#include "test_support.hpp"
#include "virtual_controller.hpp"

namespace {

using namespace lumenport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

const std::string SLIDER_LED_FAILED = "ERROR lumenport -> Could not write slider LED data: NoDevice";
const std::string BOARD_LED_FAILED = "ERROR lumenport -> Could not write RGB LED data: NoDevice";
const std::string READ_FAILED = "ERROR lumenport -> Failed to read data from controller: ";
const std::string BLOCK_ERROR = std::string("\"Failed to create/open shared memory ") + shared_block::SHARED_INPUT_ID + ": ";

using lumenport::testkit::Records;

using lumenport::testkit::eventually;

using lumenport::testkit::published_block;

using lumenport::testkit::block_bytes;

using lumenport::testkit::last_cells;
using lumenport::testkit::on_slider;
using lumenport::testkit::slider_view;

// Every record is written through the debugger hook; the temporary directory is a
// fresh one, pointed at once the emulator has made its testbed.
class Fault : public ::testing::Test {
 protected:
  Fault() {
    testkit::attach_collecting_records(temp_.path());
  }

  std::string facility() const { return testkit::join_path(temp_.path(), shared_block::FACILITY_DIRECTORY); }

  testkit::TempDirectory temp_;
  virtual_controller::VirtualController controller_;
};

// ---- the controller unplugged while the host polls, reads the slider and writes LEDs ----

// Service and sensor flags 1 and 4; slider bits 0, 7 and 31.
const Bytes LAST_REPORT{0x00, 0x00, 0x00, 0x24, 0x05, 0x02, 0x00, 0x00, 0x02, 0x00, 0x00};
const std::string DISCONNECTED = "ERROR lumenport -> Lost connection to controller: waiting for it to come back";

TEST_F(Fault, UnplugUnderLoadReleasesEverythingAndSendsNoMoreFrames) {
  controller_.stream_reports(LAST_REPORT, 1ms);
  ASSERT_EQ(chuni_io_jvs_init(), S_OK_RESULT);
  ASSERT_EQ(chuni_io_led_init(), S_OK_RESULT);
  ASSERT_TRUE(eventually([] { return block_bytes() == LAST_REPORT; }));
  chuni_io_slider_start(&on_slider);

  std::atomic<bool> stop{false}, let_go{false};
  std::atomic<long> slider_updates{0}, board_updates{0}, updates_after_let_go{0}, bad_polls{0};
  auto writer = [&](bool slider) {
    for (int k = 0; !stop.load(); ++k) {
      const bool after = let_go.load();
      if (slider) {
        const Bytes rgb(93, static_cast<std::uint8_t>(k));
        chuni_io_slider_set_leds(rgb.data());
        slider_updates.fetch_add(1);
      } else {
        const Bytes rgb(153, static_cast<std::uint8_t>(k));
        chuni_io_led_set_colors(0, rgb.data());
        board_updates.fetch_add(1);
      }
      if (after) updates_after_let_go.fetch_add(1);
    }
  };
  auto poller = [&] {
    while (!stop.load()) {
      std::uint8_t buttons = 0xFF, sensors = 0xFF;
      chuni_io_jvs_poll(&buttons, &sensors);
      // The last report, everything released once the controller is let go, or,
      // while the block is cleared, byte 3 of one and byte 4 of the other.
      const bool whole = (buttons == 0x02 && sensors == 0x21) || (buttons == 0 && sensors == 0);
      const bool torn = (buttons == 0x02 && sensors == 0x01) || (buttons == 0 && sensors == 0x20);
      if (!whole && !torn) bad_polls.fetch_add(1);
    }
  };
  std::vector<std::thread> host;
  host.emplace_back(writer, true);
  host.emplace_back(writer, false);
  host.emplace_back(poller);

  ASSERT_TRUE(controller_.wait_for_out_transfers(20, 20s));
  controller_.unplug();
  ASSERT_TRUE(eventually([] { return Records::instance().count(DISCONNECTED) == 1; }));
  const std::size_t frames_when_let_go = controller_.out_transfers().size();
  let_go.store(true);
  ASSERT_TRUE(eventually([&] { return updates_after_let_go.load() >= 40; }));
  // The slider shows everything released while the host goes on.
  EXPECT_TRUE(eventually([] { return last_cells() == Bytes(32, 0); }));
  stop.store(true);
  for (std::thread& thread : host) thread.join();
  const long calls = slider_view.calls.load();
  chuni_io_slider_stop();

  // Each update went out whole, failed with one record (it met the unplug before
  // the input thread did) or, once the controller was let go, sent nothing.
  const auto frames = controller_.out_transfers();
  for (const auto& frame : frames) ASSERT_EQ(frame.data.size(), 240u);
  EXPECT_EQ(frames.size(), frames_when_let_go);
  const std::size_t slider_failures = Records::instance().count(SLIDER_LED_FAILED);
  const std::size_t board_failures = Records::instance().count(BOARD_LED_FAILED);
  EXPECT_LE(frames.size() + slider_failures + board_failures,
            static_cast<std::size_t>(slider_updates.load() + board_updates.load() - updates_after_let_go.load()));
  // Reads may also time out before the unplug when the emulator falls behind (many
  // busy threads, a sanitizer). The dropped updates' one record is a warning,
  // filtered out by default.
  EXPECT_EQ(Records::instance().count(READ_FAILED + "NoDevice"), 1u);
  for (const std::string& line : Records::instance().all()) {
    EXPECT_TRUE(line == SLIDER_LED_FAILED || line == BOARD_LED_FAILED || line == READ_FAILED + "NoDevice" ||
                line == READ_FAILED + "Timeout" || line == DISCONNECTED)
        << line;
  }

  // The block, the polls and the slider show everything released.
  EXPECT_EQ(block_bytes(), Bytes(LAST_REPORT.size(), 0));
  EXPECT_EQ(bad_polls.load(), 0);
  EXPECT_GT(calls, 0);
  EXPECT_EQ(slider_view.bad_cells.load(), 0);
}

// ---- a temporary directory the user cannot write ----

struct Unwritable {
  const char* name;
  bool facility_exists;  // the facility's folder is there, read-only; else the temporary directory is read-only
  const char* error;     // as the records print it
};

void PrintTo(const Unwritable& c, std::ostream* out) { *out << c.name; }

// Root passes permission bits, so the child gives up root before it makes its own
// emulated controller (in /tmp) and calls the library with TMPDIR pointing at `arguments[0]`.
LUMENPORT_CHILD(init_unprivileged) {
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 2;
  const std::string temp = arguments.at(0);
  unsetenv("TMPDIR");
  virtual_controller::VirtualController controller;
  controller.stream_reports(Bytes(11, 0), 1ms);
  testkit::attach_collecting_records(temp);
  if (chuni_io_jvs_init() != E_FAIL_RESULT) return 3;
  const std::string reason = BLOCK_ERROR + arguments.at(1) + "\"";
  const std::vector<std::string> expected{
      "ERROR lumenport -> Could not acquire shared memory: " + reason,
      "ERROR lumenport -> Could not obtain shared memory for controller input: " + reason};
  if (!eventually([] { return Records::instance().all().size() >= 2; })) return 4;
  std::this_thread::sleep_for(50ms);  // nothing else follows
  auto lines = Records::instance().all();
  std::sort(lines.begin(), lines.end());
  for (const std::string& line : lines) std::fprintf(stderr, "child record: %s\n", line.c_str());
  if (lines != expected) return 5;
  // Nothing was published and nothing reads.
  if (io_context().session.shared_input() != nullptr) return 6;
  const std::size_t delivered = controller.reports_delivered();
  std::this_thread::sleep_for(50ms);
  return controller.reports_delivered() == delivered ? 0 : 7;
}

class UnwritableTemp : public ::testing::TestWithParam<Unwritable> {
 protected:
  testkit::TempDirectory temp_;
};

TEST_P(UnwritableTemp, InitFailsWithBothRecordsAndPublishesNothing) {
  const Unwritable& c = GetParam();
  const std::string facility = testkit::join_path(temp_.path(), shared_block::FACILITY_DIRECTORY);
  if (c.facility_exists) {
    ASSERT_EQ(mkdir(facility.c_str(), 0555), 0);
    // The child's own folder: one of another user is refused before any file is tried.
    if (geteuid() == 0) {
      ASSERT_EQ(chown(facility.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(chmod(facility.c_str(), 0555), 0);
    ASSERT_EQ(chmod(temp_.path().c_str(), 0755), 0);
  } else {
    ASSERT_EQ(chmod(temp_.path().c_str(), 0555), 0);
  }
  EXPECT_EQ(testkit::run_self({"--child", "init_unprivileged", temp_.path(), c.error}), 0);
  EXPECT_FALSE(testkit::file_exists(testkit::join_path(facility, shared_block::SHARED_INPUT_ID)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnwritableTemp,
    ::testing::Values(Unwritable{"ReadOnlyTemporaryDirectory", false, "An unexpected OS error occurred, os error 13"},
                      Unwritable{"ReadOnlyFacilityFolder", true, "Creating the shared memory failed, os error 13"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- another process holding the block ----

// Obtains the block before the library does, says so through the file
// `arguments[0]`, then waits for the file `arguments[1]` and checks that its own view
// holds the report the library's input thread wrote meanwhile (`arguments[2]`, hex).
LUMENPORT_CHILD(hold_block) {
  auto held = shared_block::obtain_shared_input(shared_block::Ownership::Borrowed);
  if (!held) return 2;
  testkit::write_file(arguments.at(0), "ready");
  if (!eventually([&] { return testkit::file_exists(arguments.at(1)); }, 30s)) return 3;
  const std::string& hex = arguments.at(2);
  for (std::size_t i = 0; i < hex.size() / 2; ++i) {
    const auto expected = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    if (shared_block::load_byte(held.value().base() + i) != expected) return 4;
  }
  return 0;
}

TEST_F(Fault, ABlockAnotherProcessHoldsIsSharedWithIt) {
  const Bytes report{0x11, 0x22, 0x33, 0x0C, 0x03, 0xF0, 0x0F, 0xAA, 0x55, 0x66, 0x77};
  std::string hex;
  for (std::uint8_t byte : report) {
    char piece[3];
    std::snprintf(piece, sizeof piece, "%02X", byte);
    hex += piece;
  }
  const std::string ready = testkit::join_path(temp_.path(), "ready");
  const std::string go = testkit::join_path(temp_.path(), "go");
  int child_result = -1;
  std::thread child([&] { child_result = testkit::run_self({"--child", "hold_block", ready, go, hex}); });
  ASSERT_TRUE(eventually([&] { return testkit::file_exists(ready); }, 30s));

  controller_.stream_reports(report, 1ms);
  EXPECT_EQ(chuni_io_jvs_init(), S_OK_RESULT);
  EXPECT_TRUE(eventually([&] { return block_bytes() == report; }));
  testkit::write_file(go, "go");
  child.join();
  EXPECT_EQ(child_result, 0);

  // The other process is gone; the library goes on with the same block.
  std::uint8_t buttons = 0, sensors = 0;
  chuni_io_jvs_poll(&buttons, &sensors);
  EXPECT_EQ(buttons, 0x03);
  EXPECT_EQ(sensors, 0x30);
  controller_.set_stream_byte(3, 0x00);
  EXPECT_TRUE(eventually([&] {
    chuni_io_jvs_poll(&buttons, &sensors);
    return buttons == 0x00 && sensors == 0x30;
  }));
  // Nothing failed; a loaded machine may only have kept the emulator from
  // answering a read within its period now and then.
  const std::vector<std::string> records = testkit::without_read_timeouts(Records::instance().all());
  EXPECT_EQ(records, std::vector<std::string>{});
}

// ---- another process writing garbage into the block ----

// Opens the block and fills all of its bytes with random values until the file
// `arguments[0]` exists (a minute at most, should the test be gone).
LUMENPORT_CHILD(scribble) {
  auto block = shared_block::SharedInputHandle::open(shared_block::SHARED_INPUT_ID, shared_block::SHARED_INPUT_SIZE);
  if (!block) return 2;
  std::mt19937 random(12345);
  const auto give_up = Clock::now() + 60s;
  for (long round = 0;; ++round) {
    // A look for the file now and then only: the block changes all the time.
    if (round % 1024 == 0 && (testkit::file_exists(arguments.at(0)) || Clock::now() > give_up)) break;
    for (std::uint32_t i = 0; i < block.value().length(); ++i) {
      shared_block::store_byte(block.value().base() + i, static_cast<std::uint8_t>(random()));
    }
  }
  return testkit::file_exists(arguments.at(0)) ? 0 : 3;
}

TEST_F(Fault, GarbageFromAnotherProcessStaysInRange) {
  // A silent controller: the input thread writes nothing over the garbage.
  ASSERT_EQ(chuni_io_jvs_init(), S_OK_RESULT);
  ASSERT_TRUE(controller_.wait_for_pending_read(20s));
  chuni_io_slider_start(&on_slider);
  const std::string stop = testkit::join_path(temp_.path(), "stop");
  int child_result = -1;
  std::thread child([&] { child_result = testkit::run_self({"--child", "scribble", stop}); });

  // Polls until many values of the garbage reached the host, and the slider was
  // called with the block full of it, however long the child takes to start.
  std::set<int> seen;
  long polls = 0, bad_polls = 0, calls_with_garbage = -1;
  const auto give_up = Clock::now() + 30s;
  while (Clock::now() < give_up) {
    std::uint8_t buttons = 0xFF, sensors = 0xFF;
    chuni_io_jvs_poll(&buttons, &sensors);
    if ((buttons & ~0x03) != 0 || (sensors & ~0x3F) != 0) ++bad_polls;
    seen.insert(buttons << 8 | sensors);
    ++polls;
    if (seen.size() > 64 && calls_with_garbage < 0) calls_with_garbage = slider_view.calls.load();
    if (calls_with_garbage >= 0 && slider_view.calls.load() > calls_with_garbage + 10) break;
  }
  testkit::write_file(stop, "stop");
  child.join();
  chuni_io_slider_stop();

  EXPECT_EQ(child_result, 0);
  EXPECT_EQ(bad_polls, 0) << "of " << polls;
  EXPECT_GT(seen.size(), 64u) << "the garbage never reached the host";
  EXPECT_GT(slider_view.calls.load(), calls_with_garbage + 10) << "the slider was not called over the garbage";
  EXPECT_EQ(slider_view.bad_cells.load(), 0);
  for (const std::string& line : Records::instance().all()) EXPECT_EQ(line, READ_FAILED + "Timeout");
}

}  // namespace

// One writer of the input block in the machine: the block's WriterLock, held by
// one process at a time and released by the system when that process ends, and
// chuni_io_jvs_init, which takes it before it opens the controller. Other
// processes are this executable run again (--child); they share the test's
// temporary directory, and with it the block and its lock. Real libusb on a
// machine without the controller: an init that gets past the lock fails at the
// open, with "Device not found.".
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "exports.hpp"
#include "io_context.hpp"
#include "record_texts.hpp"
#include "shared_input.hpp"
#include "test_support.hpp"

namespace {

using namespace lumenport;
using shared_block::WriterLock;

// The child's answers, as exit codes.
enum ChildExit : int { Taken = 0, HeldElsewhere = 3, OtherFailure = 4 };

int take_once() {
  auto taken = WriterLock::take(shared_block::SHARED_INPUT_ID);
  if (taken) return Taken;
  if (taken.error().lock_held_elsewhere()) return HeldElsewhere;
  std::fprintf(stderr, "child: %s\n", taken.error().display().c_str());
  return OtherFailure;
}

LUMENPORT_CHILD(try_lock) { return take_once(); }

// Takes the lock and ends the process without releasing it: no destructor, no
// exit handler runs.
LUMENPORT_CHILD(lock_and_vanish) {
  auto taken = WriterLock::take(shared_block::SHARED_INPUT_ID);
  if (!taken) return OtherFailure;
  std::fflush(nullptr);
  std::_Exit(Taken);
}

// A second game: chuni_io_jvs_init as the host calls it after loading the
// library; its records go to the file named by the argument.
LUMENPORT_CHILD(jvs_init) {
  on_process_attach();
  std::vector<std::string> lines;
  HResult result = 0;
  {
    testkit::CapturedOutput output;
    result = chuni_io_jvs_init();
    lines = output.lines();
  }
  std::string text = result == S_OK_RESULT ? "S_OK\n" : "E_FAIL\n";
  for (const std::string& line : lines) text += line + "\n";
  testkit::write_file(arguments.at(0), text);
  return 0;
}

const std::string device_not_found = "ERROR lumenport -> Could not initialize controller: \"Device not found.\"";
const std::string input_in_use =
    std::string("ERROR lumenport -> ") + records::CONTROLLER_NOT_INITIALIZED + "\"" + records::INPUT_IN_USE + "\"";

class WriterLockTest : public ::testing::Test {
 protected:
  void SetUp() override { testkit::set_temporary_directory(temp_.path()); }

  std::string facility_file(const std::string& name) const {
    return testkit::join_path(testkit::join_path(temp_.path(), shared_block::FACILITY_DIRECTORY), name);
  }

  // chuni_io_jvs_init in another process: its result and records, one a line.
  std::string init_elsewhere() {
    const std::string out = testkit::join_path(temp_.path(), "init.txt");
    EXPECT_EQ(testkit::run_self({"--child", "jvs_init", out}), 0);
    const std::vector<unsigned char> bytes = testkit::read_file(out);
    std::string text(bytes.begin(), bytes.end());
    std::string lines;
    for (char c : text) {
      if (c != '\r') lines += c;
    }
    return lines;
  }

  testkit::TempDirectory temp_;
};

TEST_F(WriterLockTest, OneProcessHoldsItAtATime) {
  {
    auto held = WriterLock::take(shared_block::SHARED_INPUT_ID);
    ASSERT_TRUE(held.ok()) << held.error().display();
    EXPECT_EQ(testkit::run_self({"--child", "try_lock"}), HeldElsewhere);
    EXPECT_TRUE(testkit::file_exists(facility_file(std::string(shared_block::SHARED_INPUT_ID) + "_writer")));
  }
  EXPECT_EQ(testkit::run_self({"--child", "try_lock"}), Taken) << "still held after its holder released it";
}

TEST_F(WriterLockTest, TheSystemReleasesItWhenItsProcessEnds) {
  ASSERT_EQ(testkit::run_self({"--child", "lock_and_vanish"}), Taken);
  auto taken = WriterLock::take(shared_block::SHARED_INPUT_ID);
  EXPECT_TRUE(taken.ok()) << taken.error().display();
}

TEST_F(WriterLockTest, ASecondGamesInitFailsBeforeItOpensAController) {
  {
    auto first_game = WriterLock::take(shared_block::SHARED_INPUT_ID);
    ASSERT_TRUE(first_game.ok()) << first_game.error().display();
    // One record, and no "Device not found.": the open was never tried.
    EXPECT_EQ(init_elsewhere(), "E_FAIL\n" + input_in_use + "\n");
    EXPECT_FALSE(testkit::file_exists(facility_file(shared_block::SHARED_INPUT_ID)))
        << "the second game made the block";
  }
  // The first game gone, an init goes on to the open.
  EXPECT_EQ(init_elsewhere(), "E_FAIL\n" + device_not_found + "\n");
}

TEST_F(WriterLockTest, AnInitWhoseOpenFailsGivesItBack) {
  on_process_attach();
  {
    testkit::CapturedOutput output;
    EXPECT_EQ(chuni_io_jvs_init(), E_FAIL_RESULT);
    EXPECT_EQ(output.lines(), std::vector<std::string>{device_not_found});
  }
  EXPECT_EQ(io_context().writer_lock, nullptr);
  EXPECT_EQ(testkit::run_self({"--child", "try_lock"}), Taken) << "an init that opened nothing kept the lock";
}

}  // namespace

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
#include <filesystem>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include "child_process.hpp"
#include "exports.hpp"
#include "failure_text.hpp"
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

// chuni_io_jvs_init as the host calls it after loading the library (and
// on_process_attach): its result, then its records, one a line, into `out`.
void init_into(std::FILE* out, const testkit::CapturedOutput& output) {
  const HResult result = chuni_io_jvs_init();
  std::string text = result == S_OK_RESULT ? "S_OK\n" : "E_FAIL\n";
  for (const std::string& line : output.lines()) text += line + "\n";
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
}

// A second game; its result and records go to the file named by the argument.
LUMENPORT_CHILD(jvs_init) {
  std::FILE* out = std::fopen(arguments.at(0).c_str(), "wb");
  if (out == nullptr) return 2;
  on_process_attach();
  testkit::CapturedOutput output;
  init_into(out, output);
  return 0;
}

#if !defined(_WIN32)
// The user whom the unprivileged cases run as, when the tests run as root.
constexpr uid_t UNPRIVILEGED = 65534;
// A user who is neither root nor the one running the tests.
constexpr uid_t OTHER_USER = 4242;

// The same, as a user whom permission bits stop: root passes them. Its output
// files are opened before it gives up root.
LUMENPORT_CHILD(jvs_init_unprivileged) {
  std::FILE* out = std::fopen(arguments.at(0).c_str(), "wb");
  if (out == nullptr) return 2;
  on_process_attach();
  testkit::CapturedOutput output;
  if (geteuid() == 0 && (setgid(UNPRIVILEGED) != 0 || setuid(UNPRIVILEGED) != 0)) return 3;
  init_into(out, output);
  return 0;
}
#endif

const std::string device_not_found = "ERROR lumenport -> Could not initialize controller: \"Device not found.\"";
const std::string input_in_use =
    std::string("ERROR lumenport -> ") + records::CONTROLLER_NOT_INITIALIZED + "\"" + records::INPUT_IN_USE + "\"";

class WriterLockTest : public ::testing::Test {
 protected:
  void SetUp() override { testkit::set_temporary_directory(temp_.path()); }

  std::string facility_file(const std::string& name) const {
    return testkit::join_path(testkit::join_path(temp_.path(), shared_block::FACILITY_DIRECTORY), name);
  }

  // chuni_io_jvs_init in another process (the child `child`): its result and
  // records, one a line.
  std::string init_elsewhere(const char* child = "jvs_init") {
    const std::string out = testkit::join_path(temp_.path(), "init.txt");
    EXPECT_EQ(testkit::run_self({"--child", child, out}), 0);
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
  EXPECT_FALSE(io_context().session.holds_writer_lock());
  EXPECT_EQ(testkit::run_self({"--child", "try_lock"}), Taken) << "an init that opened nothing kept the lock";
}

// ---- what stands at the lock's name ----

// The facility's names in the test's temporary directory.
struct Names {
  std::string facility;
  std::string lock;
  std::string backing;
};

// What the record says to do, or that the init goes on to the controller's open.
enum class Then { DeleteIt, MakeTheFolderWritable, InitGoesOn };

// What an init meets at the lock's name (and beside it), and what it does then.
struct AtTheLock {
  const char* name;
  bool unprivileged;  // natively the init runs as a user whom permission bits stop
  void (*plant)(const Names& at);
  const char* problem;  // what the record says after the lock file's path
  Then then;
};

void PrintTo(const AtTheLock& c, std::ostream* out) { *out << c.name; }

void make_folder(const std::string& path) { ASSERT_TRUE(std::filesystem::create_directory(path)) << path; }

#if !defined(_WIN32)
// Root's files are another user's to an unprivileged init: what it is to use is
// given to that user first.
void give_away(const std::string& path) {
  if (geteuid() == 0) {
    ASSERT_EQ(lchown(path.c_str(), UNPRIVILEGED, UNPRIVILEGED), 0) << path;
  }
}

void block_of_an_earlier_run(const Names& at) {
  testkit::write_file(at.backing, std::string(shared_block::SHARED_INPUT_SIZE, '\0'));
  ASSERT_EQ(chmod(at.backing.c_str(), 0600), 0);
  give_away(at.backing);
}
#endif

const AtTheLock at_the_lock[] = {
    {"Folder", false, [](const Names& at) { make_folder(at.lock); }, " is a folder", Then::DeleteIt},
    {"FolderHoldingAFile", false,
     [](const Names& at) {
       make_folder(at.lock);
       testkit::write_file(testkit::join_path(at.lock, "left"), "x");
     },
     " is a folder", Then::DeleteIt},
#if !defined(_WIN32)
    {"LinkToAFileOfThisUser", false,
     [](const Names& at) {
       const std::string target = at.facility + "/target";
       testkit::write_file(target, "");
       ASSERT_EQ(symlink(target.c_str(), at.lock.c_str()), 0);
     },
     " is a link", Then::DeleteIt},
    {"LinkToNothing", false, [](const Names& at) { ASSERT_EQ(symlink("/nonexistent", at.lock.c_str()), 0); },
     " is a link", Then::DeleteIt},
    {"Fifo", false, [](const Names& at) { ASSERT_EQ(mkfifo(at.lock.c_str(), 0600), 0); }, " is not a regular file", Then::DeleteIt},
    {"SecondNameOfAnotherFile", false,
     [](const Names& at) {
       const std::string other = at.facility + "/other";
       testkit::write_file(other, "");
       ASSERT_EQ(link(other.c_str(), at.lock.c_str()), 0);
     },
     " has another name besides this one", Then::DeleteIt},
    {"FileOfAnotherUser", false,
     [](const Names& at) {
       if (geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
       testkit::write_file(at.lock, "");
       ASSERT_EQ(lchown(at.lock.c_str(), OTHER_USER, OTHER_USER), 0);
     },
     " belongs to another user", Then::DeleteIt},
    {"FileThatCannotBeOpened", true,
     [](const Names& at) {
       give_away(at.facility);
       testkit::write_file(at.lock, "");
       ASSERT_EQ(chmod(at.lock.c_str(), 0400), 0);
       give_away(at.lock);
     },
     " cannot be opened (os error 13)", Then::DeleteIt},
    // Nothing at the name and none can be made, while the block's file would open.
    {"ReadOnlyFolderHoldingABlock", true,
     [](const Names& at) {
       block_of_an_earlier_run(at);
       give_away(at.facility);
       ASSERT_EQ(chmod(at.facility.c_str(), 0555), 0);
     },
     " cannot be made (os error 13) in a folder that holds the input block", Then::MakeTheFolderWritable},
    // The block cannot be had either: the init goes on, and meets its failure later.
    {"ReadOnlyFolderWithoutABlock", true,
     [](const Names& at) {
       give_away(at.facility);
       ASSERT_EQ(chmod(at.facility.c_str(), 0555), 0);
     },
     nullptr, Then::InitGoesOn},
    // An earlier run's lock file stands in the read-only folder: it is taken.
    {"ReadOnlyFolderHoldingABlockAndItsLock", true,
     [](const Names& at) {
       block_of_an_earlier_run(at);
       testkit::write_file(at.lock, "");
       ASSERT_EQ(chmod(at.lock.c_str(), 0600), 0);
       give_away(at.lock);
       give_away(at.facility);
       ASSERT_EQ(chmod(at.facility.c_str(), 0555), 0);
     },
     nullptr, Then::InitGoesOn},
#endif
};

class AtTheLockName : public WriterLockTest, public ::testing::WithParamInterface<AtTheLock> {};

TEST_P(AtTheLockName, TheInitStopsSayingWhatToDoOrGoesOnToTheOpen) {
  const AtTheLock& c = GetParam();
  const Names at{testkit::join_path(temp_.path(), shared_block::FACILITY_DIRECTORY),
                 facility_file(std::string(shared_block::SHARED_INPUT_ID) + "_writer"),
                 facility_file(shared_block::SHARED_INPUT_ID)};
  make_folder(at.facility);
  ASSERT_NO_FATAL_FAILURE(c.plant(at));
  if (IsSkipped()) return;
  const char* child = "jvs_init";
#if !defined(_WIN32)
  // The unprivileged init reaches the facility through the test's folder.
  ASSERT_EQ(chmod(temp_.path().c_str(), 0755), 0);
  if (c.unprivileged) child = "jvs_init_unprivileged";
#endif
  if (c.then == Then::InitGoesOn) {
    EXPECT_EQ(init_elsewhere(child), "E_FAIL\n" + device_not_found + "\n");
    return;
  }
  // The path as the library writes it: natively the one planted at; on Windows
  // built on the temporary path the library finds.
  const std::string lock_path = shared_block::backing_file_path(shared_block::SHARED_INPUT_ID) + "_writer";
#if !defined(_WIN32)
  EXPECT_EQ(lock_path, at.lock);
#endif
  const std::string advice = c.then == Then::DeleteIt
                                 ? ". Delete it, then start the game again."
                                 : ". Make that folder writable, or delete it, then start the game again.";
  const std::string unusable =
      "ERROR lumenport -> " + failure_message(records::CONTROLLER_NOT_INITIALIZED,
                                           records::INPUT_LOCK_UNUSABLE + lock_path + c.problem + advice);
  const bool block_was_there = testkit::file_exists(at.backing);
  // One record, and no "Device not found.": the open was never tried, and
  // nothing made the block.
  EXPECT_EQ(init_elsewhere(child), "E_FAIL\n" + unusable + "\n");
  EXPECT_EQ(testkit::file_exists(at.backing), block_was_there) << "the init made the block";
  // Deleting what stands there lets the next init go on to the open.
  if (c.then == Then::DeleteIt) {
    std::filesystem::remove_all(at.lock);
    EXPECT_EQ(init_elsewhere(child), "E_FAIL\n" + device_not_found + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AtTheLockName, ::testing::ValuesIn(at_the_lock),
                         [](const auto& info) { return std::string(info.param.name); });

#if !defined(_WIN32)
// An earlier run's block and lock on a file system mounted read-only since: the
// block, opened for writing, cannot be had either, so the init goes on to the
// open (and would meet the block's own failure after it) rather than tell the
// player to delete a file that cannot be deleted.
TEST_F(WriterLockTest, OnAReadOnlyFileSystemTheInitGoesOnToTheOpen) {
  const std::string facility = testkit::join_path(temp_.path(), shared_block::FACILITY_DIRECTORY);
  make_folder(facility);
  testkit::write_file(facility_file(shared_block::SHARED_INPUT_ID), std::string(shared_block::SHARED_INPUT_SIZE, '\0'));
  testkit::write_file(facility_file(std::string(shared_block::SHARED_INPUT_ID) + "_writer"), "");
  // As the library leaves its folder: it would not get as far as the lock in one
  // whose mode it must narrow.
  ASSERT_EQ(chmod(facility.c_str(), 0700), 0);
  // In a mount namespace of this process's own (its children share it), so that
  // the mount goes with the process even when the test never unmounts it.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(facility.c_str(), facility.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
  }
  const bool read_only = mount(nullptr, facility.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  const int remount_error = errno;
  if (read_only) {
    EXPECT_EQ(init_elsewhere(), "E_FAIL\n" + device_not_found + "\n");
  }
  umount2(facility.c_str(), MNT_DETACH);
  ASSERT_TRUE(read_only) << "cannot mount it read-only: " << std::strerror(remount_error);
}
#endif

}  // namespace

// The named shared-memory facility, against a temporary directory of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "child_process.hpp"
#include "shared_input.hpp"
#include "test_support.hpp"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using namespace lumenport::shared_block;
using lumenport::testkit::TempDirectory;

// The region a view of an 11-byte mapping occupies on x86: one page.
constexpr std::uint32_t PAGE = 4096;

// Each test gets its own temp_ directory, and SetUp points the library's temporary directory at it
// before any block is made, so no test meets a block left by another. The path helpers are rebuilt
// from temp_ and stay fixed even when a test redirects the library elsewhere.
class SharedBlock : public ::testing::Test {
 protected:
  void SetUp() override { lumenport::testkit::set_temporary_directory(temp_.path()); }

  std::string facility() const { return lumenport::testkit::join_path(temp_.path(), FACILITY_DIRECTORY); }
  std::string backing_file() const { return lumenport::testkit::join_path(facility(), SHARED_INPUT_ID); }
  // The name a backing file carries after its owner lets go: the ID with RETIRED_SUFFIX added, in
  // the same folder.
  std::string retired_file() const { return backing_file() + RETIRED_SUFFIX; }

  TempDirectory temp_;
};

TEST_F(SharedBlock, FirstCallCreatesSecondOpens) {
  auto first = obtain_shared_input(false);
  ASSERT_TRUE(first.ok()) << first.error();
  // The length tells who made the block: the creating call reports the 11 bytes it asked for,
  // while a call that finds the block reports the whole mapped page, 4096.
  EXPECT_EQ(first.value().length(), SHARED_INPUT_SIZE);
  EXPECT_FALSE(first.value().owner());  // the argument wins over "created it"
  EXPECT_EQ(lumenport::testkit::read_file(backing_file()), std::vector<unsigned char>(11, 0));
  EXPECT_TRUE(std::filesystem::equivalent(backing_file_path(SHARED_INPUT_ID), backing_file()));

  auto second = obtain_shared_input(true);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value().length(), PAGE);
  EXPECT_TRUE(second.value().owner());
  // Two separate mappings in one process. With different base addresses, a byte stored through one
  // and loaded through the other must have travelled through the shared block.
  EXPECT_NE(first.value().base(), second.value().base());

  store_byte(first.value().base() + 3, 0x5A);
  EXPECT_EQ(load_byte(second.value().base() + 3), 0x5A);
  // Offset 10 is the last of the 11 stored bytes, this time written in the opposite direction.
  store_byte(second.value().base() + 10, 0xA5);
  EXPECT_EQ(load_byte(first.value().base() + 10), 0xA5);
  // Past the 11 stored bytes the page reads as zero.
  EXPECT_EQ(load_byte(second.value().base() + 11), 0);
  EXPECT_EQ(load_byte(second.value().base() + PAGE - 1), 0);
  // With ownership cleared on both handles, neither release at the end of the test retires the
  // file.
  second.value().set_owner(false);
}

// Each exit code names the step that failed: 2 no block, 3 a length that is not the page, 4 an
// unexpected byte at offset 0. The parent accepts only 0.
LUMENPORT_CHILD(write_and_read) {
  // arguments: offset value-to-write expected-value-at-offset-0
  auto handle = obtain_shared_input(false);
  if (!handle) {
    std::fprintf(stderr, "child: %s\n", handle.error().c_str());
    return 2;
  }
  // A full page means the child opened the parent's block; had it made one of its own, the length
  // would be 11.
  if (handle.value().length() != PAGE) return 3;
  if (load_byte(handle.value().base()) != std::stoi(arguments.at(2))) return 4;
  store_byte(handle.value().base() + std::stoi(arguments.at(0)), static_cast<std::uint8_t>(std::stoi(arguments.at(1))));
  return 0;
}

TEST_F(SharedBlock, AnotherProcessSeesTheSameBytes) {
  auto block = obtain_shared_input(true);
  ASSERT_TRUE(block.ok()) << block.error();
  store_byte(block.value().base(), 0x42);
  // The child expects 66 at offset 0, which is the 0x42 stored above, and writes 99 at offset 7
  // for the parent to read back.
  ASSERT_EQ(lumenport::testkit::run_self({"--child", "write_and_read", "7", "99", "66"}), 0);
  EXPECT_EQ(load_byte(block.value().base() + 7), 99);
  // The other process's handle did not own the block: the file is still there.
  EXPECT_TRUE(lumenport::testkit::file_exists(backing_file()));
}

TEST_F(SharedBlock, OwnerReleaseRetiresTheBackingFile) {
  {
    // A handle from create owns its block without being told to, so leaving this scope is enough
    // to retire the file.
    auto owner = SharedInputHandle::create(SHARED_INPUT_ID, SHARED_INPUT_SIZE);
    ASSERT_TRUE(owner.ok());
    EXPECT_TRUE(owner.value().owner());
    EXPECT_TRUE(lumenport::testkit::file_exists(backing_file()));
  }
  EXPECT_FALSE(lumenport::testkit::file_exists(backing_file()));
#if !defined(_WIN32)
  // Wine leaves the renamed file behind (its delete-on-close follows the old
  // name); Windows and the POSIX form delete it once nobody holds it.
  EXPECT_FALSE(lumenport::testkit::file_exists(retired_file()));
#endif

  // Open never creates: with the name gone it fails with code 2, the system's "file not found".
  auto opened = SharedInputHandle::open(SHARED_INPUT_ID, SHARED_INPUT_SIZE);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), (SharedInputError{SharedInputErrorKind::OpenFailed, 2}));
  EXPECT_EQ(opened.error().display(), "Opening the shared memory failed, os error 2");

  // Retiring frees the ID, so the same name can be created afresh.
  auto again = SharedInputHandle::create(SHARED_INPUT_ID, SHARED_INPUT_SIZE);
  EXPECT_TRUE(again.ok());
}

TEST_F(SharedBlock, RetiredFileStaysReadableForOtherHolders) {
  auto owner = SharedInputHandle::create(SHARED_INPUT_ID, SHARED_INPUT_SIZE);
  ASSERT_TRUE(owner.ok());
  auto reader = SharedInputHandle::open(SHARED_INPUT_ID, SHARED_INPUT_SIZE);
  ASSERT_TRUE(reader.ok());
  store_byte(owner.value().base() + 5, 17);
  { SharedInputHandle gone = std::move(owner).value(); }
  // The owner was moved into a handle whose scope closed at once, so its release has already run
  // while the reader still holds its mapping.
  EXPECT_FALSE(lumenport::testkit::file_exists(backing_file()));
  EXPECT_EQ(load_byte(reader.value().base() + 5), 17);
  EXPECT_FALSE(SharedInputHandle::open(SHARED_INPUT_ID, SHARED_INPUT_SIZE).ok());
}

TEST_F(SharedBlock, NonOwnerReleaseLeavesTheFile) {
  auto creator = SharedInputHandle::create(SHARED_INPUT_ID, SHARED_INPUT_SIZE);
  ASSERT_TRUE(creator.ok());
  // Without this, the creator's release below would retire the file, as create makes it the owner.
  creator.value().set_owner(false);
  { auto opener = SharedInputHandle::open(SHARED_INPUT_ID, SHARED_INPUT_SIZE); ASSERT_TRUE(opener.ok()); }
  { SharedInputHandle gone = std::move(creator).value(); }
  EXPECT_TRUE(lumenport::testkit::file_exists(backing_file()));
  EXPECT_TRUE(SharedInputHandle::open(SHARED_INPUT_ID, SHARED_INPUT_SIZE).ok());
}

TEST_F(SharedBlock, FileLeftByAnEarlierRunBringsItsBytesBack) {
  std::filesystem::create_directories(facility());
  // The count is needed: the string must hold 11 real zero bytes, the size of a whole block,
  // before two of them are marked.
  std::string left(11, '\0');
  left[3] = '\x0C';
  left[8] = '\x03';
  lumenport::testkit::write_file(backing_file(), left);

  auto input_thread = obtain_shared_input(true);
  auto host = obtain_shared_input(false);
  ASSERT_TRUE(input_thread.ok()) << input_thread.error();
  ASSERT_TRUE(host.ok()) << host.error();
  // Even the first call reports a page rather than 11, since the file was already there and it was
  // opened, not created.
  EXPECT_EQ(input_thread.value().length(), PAGE);
  EXPECT_EQ(host.value().length(), PAGE);
  EXPECT_EQ(load_byte(host.value().base() + 3), 0x0C);
  EXPECT_EQ(load_byte(host.value().base() + 8), 0x03);
  input_thread.value().set_owner(false);
}

// A file shorter than the block is still accepted: obtaining the block extends it from 0 to 11
// bytes.
TEST_F(SharedBlock, EmptyFileLeftBehindGrowsToElevenZeroBytes) {
  std::filesystem::create_directories(facility());
  lumenport::testkit::write_file(backing_file(), "");
  auto host = obtain_shared_input(false);
  ASSERT_TRUE(host.ok()) << host.error();
  EXPECT_EQ(lumenport::testkit::read_file(backing_file()).size(), 11u);
}

TEST_F(SharedBlock, FacilityDirectoryThatCannotBeCreated) {
  // A file where the temporary directory should be stops root as well.
  std::string not_a_directory = lumenport::testkit::join_path(temp_.path(), "plain-file");
  lumenport::testkit::write_file(not_a_directory, "x");
  // Replaces the directory chosen by SetUp for the rest of this test; the next test's SetUp sets
  // its own again.
  lumenport::testkit::set_temporary_directory(not_a_directory);

  auto created = SharedInputHandle::create(SHARED_INPUT_ID, SHARED_INPUT_SIZE);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().kind, SharedInputErrorKind::OsError);
  // The code differs between systems, so only a nonzero value is required here; the text expected
  // below reuses whatever code came back.
  EXPECT_NE(created.error().code, 0u);

  auto obtained = obtain_shared_input(false);
  ASSERT_FALSE(obtained.ok());
  EXPECT_EQ(obtained.error(), std::string("Failed to create/open shared memory ") + SHARED_INPUT_ID +
                                  ": An unexpected OS error occurred, os error " +
                                  std::to_string(created.error().code));
}

TEST(SharedInputErrorText, EveryKind) {
  EXPECT_EQ((SharedInputError{SharedInputErrorKind::IdExists, 0}).display(),
            "Shared memory OS specific ID already exists");
  EXPECT_EQ((SharedInputError{SharedInputErrorKind::CreateFailed, 5}).display(),
            "Creating the shared memory failed, os error 5");
  EXPECT_EQ((SharedInputError{SharedInputErrorKind::OpenFailed, 2}).display(),
            "Opening the shared memory failed, os error 2");
  // The largest 32-bit code must print as unsigned, not as -1.
  EXPECT_EQ((SharedInputError{SharedInputErrorKind::OsError, 4294967295u}).display(),
            "An unexpected OS error occurred, os error 4294967295");
}

#if !defined(_WIN32)
// Permission bits stop nobody as root, so the child gives up root first.
LUMENPORT_CHILD(obtain_unprivileged) {
  // The group goes first, because after setuid the process no longer has the right to change it.
  // When the tests don't run as root, the child keeps its user.
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 2;
  auto obtained = obtain_shared_input(false);
  if (obtained.ok()) return 3;
  std::fprintf(stderr, "child: %s\n", obtained.error().c_str());
  // The whole text must match, so the right failure with a different code also ends in 4; the line
  // on stderr shows what came instead.
  return obtained.error() == arguments.at(0) ? 0 : 4;
}

TEST_F(SharedBlock, UnwritableTemporaryDirectoryFailsTheCreateStep) {
  std::filesystem::create_directories(facility());
  // Mode 0555 lets the child enter the folder but make nothing in it, so the folder step passes
  // and creating the file fails with 13, permission denied.
  ASSERT_EQ(chmod(facility().c_str(), 0555), 0);
  // The child runs as another user when the tests run as root, and must be able to pass through
  // this directory to reach the facility folder.
  ASSERT_EQ(chmod(temp_.path().c_str(), 0755), 0);
  std::string expected = std::string("Failed to create/open shared memory ") + SHARED_INPUT_ID +
                         ": Creating the shared memory failed, os error 13";
  EXPECT_EQ(lumenport::testkit::run_self({"--child", "obtain_unprivileged", expected}), 0);
  EXPECT_FALSE(lumenport::testkit::file_exists(backing_file()));
}

TEST_F(SharedBlock, FacilityFolderInAnUnwritableDirectoryIsAnOsError) {
  // Here the facility folder doesn't exist yet and can't be made, so the failure comes one step
  // earlier than in the test above: the same code 13, but reported as OsError instead of
  // CreateFailed.
  ASSERT_EQ(chmod(temp_.path().c_str(), 0555), 0);
  std::string expected = std::string("Failed to create/open shared memory ") + SHARED_INPUT_ID +
                         ": An unexpected OS error occurred, os error 13";
  EXPECT_EQ(lumenport::testkit::run_self({"--child", "obtain_unprivileged", expected}), 0);
}
#endif

}  // namespace

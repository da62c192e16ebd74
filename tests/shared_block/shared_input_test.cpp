// The named shared-memory facility, against a temporary directory of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>

#include "child_process.hpp"
#include "shared_input.hpp"
#include "test_support.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace lumenport::shared_block {
// Failures read as their text in the test output.
void PrintTo(const SharedInputError& error, std::ostream* out) { *out << error.display(); }
}  // namespace lumenport::shared_block

namespace {

using namespace lumenport::shared_block;
using lumenport::testkit::TempDirectory;

// The region a view of an 11-byte mapping occupies on x86: one page.
constexpr std::uint32_t PAGE = 4096;

// Each test gets a fresh fixture, so the block starts out absent unless the test itself plants
// something. SetUp points the temporary directory at temp_ before the body runs, and the path
// helpers spell out where the facility is expected to put its files beneath it.
class SharedBlock : public ::testing::Test {
 protected:
  void SetUp() override { lumenport::testkit::set_temporary_directory(temp_.path()); }

  std::string facility() const { return lumenport::testkit::join_path(temp_.path(), FACILITY_DIRECTORY); }
  // Built by hand from the folder and the id, so that a test can hold backing_file_path() against
  // an independent answer.
  std::string backing_file() const { return lumenport::testkit::join_path(facility(), SHARED_INPUT_ID); }
  std::string retired_file() const { return backing_file() + RETIRED_SUFFIX; }

  TempDirectory temp_;
};

// The length tells which way a handle came about: the creating call reports the 11 bytes asked
// for, an opening call the 4096 bytes of its view.
TEST_F(SharedBlock, FirstCallCreatesSecondOpens) {
  auto first = obtain_shared_input(Ownership::Borrowed);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value().length(), SHARED_INPUT_SIZE);
  EXPECT_FALSE(first.value().owner());  // the argument wins over "created it"
  EXPECT_EQ(lumenport::testkit::read_file(backing_file()), std::vector<unsigned char>(11, 0));
  EXPECT_TRUE(std::filesystem::equivalent(backing_file_path(SHARED_INPUT_ID), backing_file()));

  // Owned is asked for by the call that merely opens, and owner() is still true: ownership follows
  // the argument, not who made the file.
  auto second = obtain_shared_input(Ownership::Owned);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value().length(), PAGE);
  EXPECT_TRUE(second.value().owner());
  // Two views at different addresses, so the byte checks below show sharing through the file and
  // not one pointer read twice. They go both ways, from first to second and back.
  EXPECT_NE(first.value().base(), second.value().base());

  store_byte(first.value().base() + 3, 0x5A);
  EXPECT_EQ(load_byte(second.value().base() + 3), 0x5A);
  // Offset 10 is the last of the 11 stored bytes.
  store_byte(second.value().base() + 10, 0xA5);
  EXPECT_EQ(load_byte(first.value().base() + 10), 0xA5);
  // Past the 11 stored bytes the page reads as zero.
  EXPECT_EQ(load_byte(second.value().base() + 11), 0);
  EXPECT_EQ(load_byte(second.value().base() + PAGE - 1), 0);
  // With neither handle an owner, their release does not retire the file.
  second.value().set_owner(false);
}

// Runs in a process of its own; the exit status names the step that failed: 2 for obtaining the
// block, 3 for its length, 4 for the byte at offset 0.
LUMENPORT_CHILD(write_and_read) {
  // arguments: offset value-to-write expected-value-at-offset-0
  auto handle = obtain_shared_input(Ownership::Borrowed);
  if (!handle) {
    std::fprintf(stderr, "child: %s\n", handle.error().c_str());
    return 2;
  }
  // A child that had created a block of its own would see length 11 here, so this proves that it
  // opened the parent's.
  if (handle.value().length() != PAGE) return 3;
  if (load_byte(handle.value().base()) != std::stoi(arguments.at(2))) return 4;
  // With the arguments 7, 99 and 66, the byte at offset 0 must be 66, and 99 is then written at
  // offset 7.
  store_byte(handle.value().base() + std::stoi(arguments.at(0)), static_cast<std::uint8_t>(std::stoi(arguments.at(1))));
  return 0;
}

TEST_F(SharedBlock, AnotherProcessSeesTheSameBytes) {
  auto block = obtain_shared_input(Ownership::Owned);
  ASSERT_TRUE(block.ok()) << block.error();
  // 0x42 is 66, the third argument handed to the child below. It must be stored before the child
  // starts.
  store_byte(block.value().base(), 0x42);
  ASSERT_EQ(lumenport::testkit::run_self({"--child", "write_and_read", "7", "99", "66"}), 0);
  EXPECT_EQ(load_byte(block.value().base() + 7), 99);
  // The other process's handle did not own the block: the file is still there.
  EXPECT_TRUE(lumenport::testkit::file_exists(backing_file()));
}

// The inner scope ends the owner's life before the checks that follow. The name must then be gone
// for open and free again for create.
TEST_F(SharedBlock, OwnerReleaseRetiresTheBackingFile) {
  {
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

  auto opened = SharedInputHandle::open(SHARED_INPUT_ID, SHARED_INPUT_SIZE);
  ASSERT_FALSE(opened.ok());
  // Code 2 means "file not found" on Windows and on POSIX alike, so one expectation serves both.
  EXPECT_EQ(opened.error(), (SharedInputError{SharedInputErrorKind::OpenFailed, 2}));
  EXPECT_EQ(opened.error().display(), "Opening the shared memory failed, os error 2");
  EXPECT_TRUE(opened.error().block_not_found());

  auto again = SharedInputHandle::create(SHARED_INPUT_ID, SHARED_INPUT_SIZE);
  EXPECT_TRUE(again.ok());
}

// The reader has to open while the name still exists. After the owner's release the name is gone
// for newcomers, but the reader's view keeps the bytes.
TEST_F(SharedBlock, RetiredFileStaysReadableForOtherHolders) {
  auto owner = SharedInputHandle::create(SHARED_INPUT_ID, SHARED_INPUT_SIZE);
  ASSERT_TRUE(owner.ok());
  auto reader = SharedInputHandle::open(SHARED_INPUT_ID, SHARED_INPUT_SIZE);
  ASSERT_TRUE(reader.ok());
  store_byte(owner.value().base() + 5, 17);
  { SharedInputHandle gone = std::move(owner).value(); }
  EXPECT_FALSE(lumenport::testkit::file_exists(backing_file()));
  // 17 was stored through the owner's view, and is read here after that view has been released.
  EXPECT_EQ(load_byte(reader.value().base() + 5), 17);
  EXPECT_FALSE(SharedInputHandle::open(SHARED_INPUT_ID, SHARED_INPUT_SIZE).ok());
}

TEST_F(SharedBlock, NonOwnerReleaseLeavesTheFile) {
  auto creator = SharedInputHandle::create(SHARED_INPUT_ID, SHARED_INPUT_SIZE);
  ASSERT_TRUE(creator.ok());
  // create() hands back an owning handle. Without this call its release would retire the file, and
  // both checks at the end would fail.
  creator.value().set_owner(false);
  { auto opener = SharedInputHandle::open(SHARED_INPUT_ID, SHARED_INPUT_SIZE); ASSERT_TRUE(opener.ok()); }
  { SharedInputHandle gone = std::move(creator).value(); }
  EXPECT_TRUE(lumenport::testkit::file_exists(backing_file()));
  EXPECT_TRUE(SharedInputHandle::open(SHARED_INPUT_ID, SHARED_INPUT_SIZE).ok());
}

// Bytes stored before any handle exists must show through the views, so opening an existing file
// may not clear it.
TEST_F(SharedBlock, FileLeftByAnEarlierRunBringsItsBytesBack) {
  std::filesystem::create_directories(facility());
  std::string left(11, '\0');
  // Two different values at two offsets, so that a shifted or swapped read would show.
  left[3] = '\x0C';
  left[8] = '\x03';
  lumenport::testkit::write_file(backing_file(), left);

  auto input_thread = obtain_shared_input(Ownership::Owned);
  auto host = obtain_shared_input(Ownership::Borrowed);
  ASSERT_TRUE(input_thread.ok()) << input_thread.error();
  ASSERT_TRUE(host.ok()) << host.error();
  // PAGE for both handles: the file was already there, so even the first call opened it instead of
  // creating it.
  EXPECT_EQ(input_thread.value().length(), PAGE);
  EXPECT_EQ(host.value().length(), PAGE);
  EXPECT_EQ(load_byte(host.value().base() + 3), 0x0C);
  EXPECT_EQ(load_byte(host.value().base() + 8), 0x03);
  input_thread.value().set_owner(false);
}

// The file has no bytes before the call and 11 after it: obtaining a block lengthens a file that
// is too short to back it.
TEST_F(SharedBlock, EmptyFileLeftBehindGrowsToElevenZeroBytes) {
  std::filesystem::create_directories(facility());
  lumenport::testkit::write_file(backing_file(), "");
  auto host = obtain_shared_input(Ownership::Borrowed);
  ASSERT_TRUE(host.ok()) << host.error();
  EXPECT_EQ(lumenport::testkit::read_file(backing_file()).size(), 11u);
}

TEST_F(SharedBlock, FacilityDirectoryThatCannotBeCreated) {
  // A file where the temporary directory should be stops root as well.
  std::string not_a_directory = lumenport::testkit::join_path(temp_.path(), "plain-file");
  lumenport::testkit::write_file(not_a_directory, "x");
  // Replaces the directory chosen by SetUp. The facility's folder would now have to be made
  // beneath a plain file.
  lumenport::testkit::set_temporary_directory(not_a_directory);

  auto created = SharedInputHandle::create(SHARED_INPUT_ID, SHARED_INPUT_SIZE);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().kind, SharedInputErrorKind::OsError);
  // The exact code is left open here; the message expected below is built from whatever code
  // create() reported.
  EXPECT_NE(created.error().code, 0u);

  auto obtained = obtain_shared_input(Ownership::Borrowed);
  ASSERT_FALSE(obtained.ok());
  EXPECT_EQ(obtained.error(), std::string("Failed to create/open shared memory ") + SHARED_INPUT_ID +
                                  ": An unexpected OS error occurred, os error " +
                                  std::to_string(created.error().code));
}

TEST_F(SharedBlock, FacilityPathThatIsAPlainFileIsAnOsErrorOfTheFolderStep) {
  // The folder cannot be made where a file stands: both targets fail the folder
  // step with their "not a directory" code, for create and open alike.
#if defined(_WIN32)
  constexpr std::uint32_t NOT_A_DIRECTORY = 267;  // ERROR_DIRECTORY
#else
  constexpr std::uint32_t NOT_A_DIRECTORY = ENOTDIR;
#endif
  // Here the file stands at the facility's own path, while its parent is a proper directory.
  lumenport::testkit::write_file(facility(), "x");
  const SharedInputError expected{SharedInputErrorKind::OsError, NOT_A_DIRECTORY};

  auto created = SharedInputHandle::create(SHARED_INPUT_ID, SHARED_INPUT_SIZE);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error(), expected);
  auto opened = SharedInputHandle::open(SHARED_INPUT_ID, SHARED_INPUT_SIZE);
  ASSERT_FALSE(opened.ok());
  // open() goes through the folder step too, which is why the kind is OsError and not OpenFailed.
  EXPECT_EQ(opened.error(), expected);

  auto obtained = obtain_shared_input(Ownership::Borrowed);
  ASSERT_FALSE(obtained.ok());
  EXPECT_EQ(obtained.error(), std::string("Failed to create/open shared memory ") + SHARED_INPUT_ID +
                                  ": An unexpected OS error occurred, os error " + std::to_string(NOT_A_DIRECTORY));
  // The file in the way must be neither replaced nor changed by the three failed calls.
  EXPECT_EQ(lumenport::testkit::read_file(facility()), std::vector<unsigned char>{'x'});
}

TEST(SharedInputErrorText, EveryKind) {
  // This kind has a text without a code; the other three end in theirs.
  EXPECT_EQ((SharedInputError{SharedInputErrorKind::IdExists, 0}).display(),
            "Shared memory OS specific ID already exists");
  EXPECT_EQ((SharedInputError{SharedInputErrorKind::CreateFailed, 5}).display(),
            "Creating the shared memory failed, os error 5");
  EXPECT_EQ((SharedInputError{SharedInputErrorKind::OpenFailed, 2}).display(),
            "Opening the shared memory failed, os error 2");
  // The largest 32-bit value must print as unsigned; as a signed number it would read -1.
  EXPECT_EQ((SharedInputError{SharedInputErrorKind::OsError, 4294967295u}).display(),
            "An unexpected OS error occurred, os error 4294967295");
}

// Only an open that found nothing says so: a refused open, or a failure of
// another step with the same code, is no missing block.
TEST(SharedInputErrorText, OnlyAnOpenThatFoundNothingIsABlockNotFound) {
  // Kind and code must both match: code 2 under CreateFailed or OsError is false, and so is
  // OpenFailed with code 5.
  struct Case {
    SharedInputError error;
    bool not_found;
  };
  const Case cases[] = {
      {{SharedInputErrorKind::OpenFailed, 2}, true},
      {{SharedInputErrorKind::OpenFailed, 5}, false},
      {{SharedInputErrorKind::OpenFailed, 40}, false},
      {{SharedInputErrorKind::CreateFailed, 2}, false},
      {{SharedInputErrorKind::OsError, 2}, false},
      {{SharedInputErrorKind::IdExists, 0}, false},
  };
  for (const Case& c : cases) {
    // Adds the error's text to a failure, so that the row it came from can be told.
    SCOPED_TRACE(c.error.display());
    EXPECT_EQ(c.error.block_not_found(), c.not_found);
  }
}

#if !defined(_WIN32)
// Permission bits stop nobody as root, so the child gives up root first.
LUMENPORT_CHILD(obtain_unprivileged) {
  // The group goes first, because a process that has given up root can no longer change its group.
  // When not started as root, the first condition is false and nothing is switched.
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 2;
  auto obtained = obtain_shared_input(Ownership::Borrowed);
  if (obtained.ok()) return 3;
  std::fprintf(stderr, "child: %s\n", obtained.error().c_str());
  // The whole message must match the one passed in. Status 4 means another error, status 3 above
  // that no error came at all.
  return obtained.error() == arguments.at(0) ? 0 : 4;
}

TEST_F(SharedBlock, UnwritableTemporaryDirectoryFailsTheCreateStep) {
  std::filesystem::create_directories(facility());
  // The child's own folder, read-only: a folder of another user is refused
  // before any file is tried.
  if (geteuid() == 0) {
    // Makes the folder the child's own, so that the refusal comes from its mode and not from its
    // owner.
    ASSERT_EQ(chown(facility().c_str(), 65534, 65534), 0);
  }
  // Without the write bit not even its owner can add a file, so creating the backing file fails
  // with 13, permission denied.
  ASSERT_EQ(chmod(facility().c_str(), 0555), 0);
  // The child may run as another user and must still be able to pass through this directory to the
  // folder.
  ASSERT_EQ(chmod(temp_.path().c_str(), 0755), 0);
  std::string expected = std::string("Failed to create/open shared memory ") + SHARED_INPUT_ID +
                         ": Creating the shared memory failed, os error 13";
  EXPECT_EQ(lumenport::testkit::run_self({"--child", "obtain_unprivileged", expected}), 0);
  EXPECT_FALSE(lumenport::testkit::file_exists(backing_file()));
}

TEST_F(SharedBlock, FacilityFolderInAnUnwritableDirectoryIsAnOsError) {
  // The facility's folder does not exist yet, so making it is what fails. That is the folder step,
  // hence OsError with 13 where the test before gets CreateFailed with 13.
  ASSERT_EQ(chmod(temp_.path().c_str(), 0555), 0);
  std::string expected = std::string("Failed to create/open shared memory ") + SHARED_INPUT_ID +
                         ": An unexpected OS error occurred, os error 13";
  EXPECT_EQ(lumenport::testkit::run_self({"--child", "obtain_unprivileged", expected}), 0);
}
// ---- what the temporary directory may hold when other users can write it ----

// A uid that is neither root nor the user running the tests.
constexpr uid_t OTHER_USER = 4242;

// lstat reports on a link itself and not on its target. A path that cannot be read gives 0, which
// matches none of the modes expected by the tests.
mode_t mode_of(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// What stands at the facility's folder or backing file before the first call,
// and the error the facility then gives for create and open in turn.
struct Planted {
  // Also the suffix of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  bool needs_root;  // made as root and given to OTHER_USER
  // A plain function pointer, so the lambdas in the table cannot capture; they get every path as
  // an argument.
  void (*plant)(const std::string& temp, const std::string& facility, const std::string& backing);
  // The two errors differ when the backing file is at fault: create() says just that the name is
  // taken, while open() gives the reason for its refusal.
  SharedInputError create_error;
  SharedInputError open_error;
};

void PrintTo(const Planted& c, std::ostream* out) { *out << c.name; }

// Must stand before PLANTED, which copies it. The test also compares against it to tell which
// step's error obtain_shared_input reports.
const SharedInputError ID_EXISTS{SharedInputErrorKind::IdExists, 0};

// The first three rows spoil the folder, so create and open both fail with OsError. The other five
// have a private folder and spoil the backing file, so create gives IdExists and open gives
// OpenFailed.
const Planted PLANTED[] = {
    {"FolderIsALinkToAFolderOfTheUser", false,
     [](const std::string& temp, const std::string& facility, const std::string&) {
       // The target is a private folder of the user, so being reached through a link is the one
       // thing wrong with it.
       std::string target = temp + "/elsewhere";
       ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
       ASSERT_EQ(symlink(target.c_str(), facility.c_str()), 0);
     },
     {SharedInputErrorKind::OsError, ELOOP}, {SharedInputErrorKind::OsError, ELOOP}},
    {"FolderOfAnotherUser", true,
     [](const std::string&, const std::string& facility, const std::string&) {
       ASSERT_EQ(mkdir(facility.c_str(), 0755), 0);
       ASSERT_EQ(chown(facility.c_str(), OTHER_USER, OTHER_USER), 0);
     },
     {SharedInputErrorKind::OsError, EPERM}, {SharedInputErrorKind::OsError, EPERM}},
    {"WorldWritableFolderOfAnotherUser", true,
     [](const std::string&, const std::string& facility, const std::string&) {
       ASSERT_EQ(mkdir(facility.c_str(), 0777), 0);
       // mkdir's mode is cut by the umask, for example 0777 to 0755 under 022; chmod sets the full
       // mode.
       ASSERT_EQ(chmod(facility.c_str(), 0777), 0);
       ASSERT_EQ(chown(facility.c_str(), OTHER_USER, OTHER_USER), 0);
     },
     {SharedInputErrorKind::OsError, EPERM}, {SharedInputErrorKind::OsError, EPERM}},
    {"BackingFileIsALinkToAFileOfTheUser", false,
     [](const std::string& temp, const std::string& facility, const std::string& backing) {
       ASSERT_EQ(mkdir(facility.c_str(), 0700), 0);
       ASSERT_EQ(symlink((temp + "/victim").c_str(), backing.c_str()), 0);
     },
     ID_EXISTS, {SharedInputErrorKind::OpenFailed, ELOOP}},
    {"BackingFileIsADanglingLink", false,
     [](const std::string& temp, const std::string& facility, const std::string& backing) {
       ASSERT_EQ(mkdir(facility.c_str(), 0700), 0);
       // An ordinary creating open would follow this link and make its target, which is why the
       // test checks afterwards that "not-there" is absent.
       ASSERT_EQ(symlink((temp + "/not-there").c_str(), backing.c_str()), 0);
     },
     ID_EXISTS, {SharedInputErrorKind::OpenFailed, ELOOP}},
    {"WorldReadableBackingFileOfAnotherUser", true,
     [](const std::string&, const std::string& facility, const std::string& backing) {
       ASSERT_EQ(mkdir(facility.c_str(), 0700), 0);
       // The right length, and with mode 0666 open to everyone: the owner is all that sets it
       // apart from a usable block.
       lumenport::testkit::write_file(backing, std::string(11, '\0'));
       ASSERT_EQ(chmod(backing.c_str(), 0666), 0);
       ASSERT_EQ(chown(backing.c_str(), OTHER_USER, OTHER_USER), 0);
     },
     ID_EXISTS, {SharedInputErrorKind::OpenFailed, EPERM}},
    {"BackingFileIsASecondNameOfAFileOfTheUser", false,
     [](const std::string& temp, const std::string& facility, const std::string& backing) {
       ASSERT_EQ(mkdir(facility.c_str(), 0700), 0);
       // A hard link has the owner, mode and type of the user's own file; its link count of 2 is
       // what gives it away.
       ASSERT_EQ(link((temp + "/victim").c_str(), backing.c_str()), 0);
     },
     ID_EXISTS, {SharedInputErrorKind::OpenFailed, EPERM}},
    {"BackingFileIsAPipe", false,
     [](const std::string&, const std::string& facility, const std::string& backing) {
       ASSERT_EQ(mkdir(facility.c_str(), 0700), 0);
       // Owner and mode are as they should be; the file type is what is wrong.
       ASSERT_EQ(mkfifo(backing.c_str(), 0600), 0);
     },
     ID_EXISTS, {SharedInputErrorKind::OpenFailed, EPERM}},
};

class PlantedInTemp : public SharedBlock, public ::testing::WithParamInterface<Planted> {};

TEST_P(PlantedInTemp, IsRefusedAndTheUsersFileIsLeftAlone) {
  const Planted& c = GetParam();
  if (c.needs_root && geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  // A file of the user that a link or second name may point at.
  const std::string victim = temp_.path() + "/victim";
  // Written before planting, because a hard link needs its target to exist.
  lumenport::testkit::write_file(victim, "abc");
  c.plant(temp_.path(), facility(), backing_file());
  // A failed ASSERT inside plant() returns from that lambda alone, so the test has to stop itself
  // here.
  if (HasFatalFailure()) return;

  auto created = SharedInputHandle::create(SHARED_INPUT_ID, SHARED_INPUT_SIZE);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error(), c.create_error);
  auto opened = SharedInputHandle::open(SHARED_INPUT_ID, SHARED_INPUT_SIZE);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), c.open_error);

  auto obtained = obtain_shared_input(Ownership::Owned);
  ASSERT_FALSE(obtained.ok());
  // obtain_shared_input reports create's error unless that is IdExists, and then open's. For
  // BackingFileIsAPipe the text ends in "Opening the shared memory failed"; for
  // FolderOfAnotherUser it is "An unexpected OS error occurred".
  EXPECT_EQ(obtained.error(), std::string("Failed to create/open shared memory ") + SHARED_INPUT_ID + ": " +
                                  (c.create_error == ID_EXISTS ? c.open_error : c.create_error).display());
  // Not extended, not written, and no block made beside it.
  EXPECT_EQ(lumenport::testkit::read_file(victim), (std::vector<unsigned char>{'a', 'b', 'c'}));
  // Matters for the row that links the folder to "elsewhere": a followed link would have put the
  // block there.
  EXPECT_FALSE(lumenport::testkit::file_exists(temp_.path() + "/elsewhere/" + SHARED_INPUT_ID));
  EXPECT_FALSE(lumenport::testkit::file_exists(temp_.path() + "/not-there"));
}

INSTANTIATE_TEST_SUITE_P(Cases, PlantedInTemp, ::testing::ValuesIn(PLANTED),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SharedBlock, TheFolderIsPrivateToTheUser) {
  // Made by the facility: 0700, whatever the umask lets through.
  const mode_t saved = umask(0);
  auto first = SharedInputHandle::create(SHARED_INPUT_ID, SHARED_INPUT_SIZE);
  // Restored before the ASSERT, which would otherwise leave the process with umask 0 when it
  // fails.
  umask(saved);
  ASSERT_TRUE(first.ok()) << first.error().display();
  // With the umask at 0 nothing is masked out, so 0700 and 0600 are the modes the facility itself
  // asks for.
  EXPECT_EQ(mode_of(facility()), 0700u);
  EXPECT_EQ(mode_of(backing_file()), 0600u);
  first.value().set_owner(false);
}

TEST_F(SharedBlock, AFolderOfTheUserWithAWiderModeIsMadePrivate) {
  // Left by something that made it 0755 (or wider): the user's own folder is
  // narrowed to 0700 and then used, its block included.
  for (mode_t wide : {0755, 0777, 0750}) {
    SCOPED_TRACE(wide);
    // Clears the folder and block of the pass before; mkdir would fail on a folder that is still
    // there.
    std::filesystem::remove_all(facility());
    ASSERT_EQ(mkdir(facility().c_str(), 0700), 0);
    ASSERT_EQ(chmod(facility().c_str(), wide), 0);
    // Three bytes of 7 make a block that is too short: offset 2 below is the last old byte, offset
    // 3 the first one added, which must be zero.
    lumenport::testkit::write_file(backing_file(), std::string(3, '\x07'));
    auto block = obtain_shared_input(Ownership::Borrowed);
    ASSERT_TRUE(block.ok()) << block.error();
    EXPECT_EQ(mode_of(facility()), 0700u);
    EXPECT_EQ(load_byte(block.value().base() + 2), 7);
    EXPECT_EQ(load_byte(block.value().base() + 3), 0);
  }
}

// ---- a file system without room for the block ----

// A tmpfs of 64 KiB, mounted in the test's temporary directory and filled up.
class FullDisk : public SharedBlock {
 protected:
  // The base class goes first, since its directory is replaced at the end. All mounts are made
  // private before the tmpfs is added, so that it does not spread to the namespace this process
  // came from. A skip here keeps the test body from running.
  void SetUp() override {
    SharedBlock::SetUp();
    mount_point_ = temp_.path() + "/full";
    ASSERT_EQ(mkdir(mount_point_.c_str(), 0700), 0);
    // In a mount namespace of this process's own, so that the mount goes with
    // the process even when a failing test never gets to unmount it.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    // Set once the mount has succeeded, so that TearDown does not unmount after a skip.
    mounted_ = true;
    int filler = ::open((mount_point_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(filler, 0);
    const std::string chunk(4096, 'f');
    // Writes until one fails for lack of room, which 64 KiB allows for after at most 16 chunks of
    // 4096 bytes.
    while (::write(filler, chunk.data(), chunk.size()) > 0) {
    }
    ::close(filler);
    lumenport::testkit::set_temporary_directory(mount_point_);
  }
  void TearDown() override {
    // Runs before temp_ is destroyed, so the mount point is free by then. MNT_DETACH works even
    // while something on the mount is still in use.
    if (mounted_) umount2(mount_point_.c_str(), MNT_DETACH);
  }
  // facility() still names the folder directly under temp_, so tests on the full disk need this
  // path instead.
  std::string full_facility() const { return mount_point_ + "/" + FACILITY_DIRECTORY; }

  std::string mount_point_;
  bool mounted_ = false;
};

TEST_F(FullDisk, CreateFailsInsteadOfLeavingASparseFile) {
  auto created = SharedInputHandle::create(SHARED_INPUT_ID, SHARED_INPUT_SIZE);
  ASSERT_FALSE(created.ok()) << "a view over unreserved bytes raises SIGBUS when written";
  EXPECT_EQ(created.error(), (SharedInputError{SharedInputErrorKind::CreateFailed, ENOSPC}));
  // The empty file stays, as after any failed create; opening it must reserve too.
  auto opened = SharedInputHandle::open(SHARED_INPUT_ID, SHARED_INPUT_SIZE);
  ASSERT_FALSE(opened.ok());
  // The same lack of room, reported under the step that met it: CreateFailed above, OpenFailed
  // here.
  EXPECT_EQ(opened.error(), (SharedInputError{SharedInputErrorKind::OpenFailed, ENOSPC}));

  auto obtained = obtain_shared_input(Ownership::Owned);
  ASSERT_FALSE(obtained.ok());
  // The empty file left by the first create makes this one find the name taken, so the error comes
  // from the open step.
  EXPECT_EQ(obtained.error(), std::string("Failed to create/open shared memory ") + SHARED_INPUT_ID +
                                  ": Opening the shared memory failed, os error " + std::to_string(ENOSPC));
}

TEST_F(FullDisk, AFileThatIsLongEnoughNeedsNoRoom) {
  // Made before the disk filled up: opening it reserves nothing more.
  std::filesystem::remove(mount_point_ + "/filler");
  ASSERT_EQ(mkdir(full_facility().c_str(), 0700), 0);
  // Already the full 11 bytes, so opening it has nothing to add. The filler below then takes up
  // the room that is left.
  lumenport::testkit::write_file(full_facility() + "/" + SHARED_INPUT_ID, std::string(11, '\x01'));
  int filler = ::open((mount_point_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(filler, 0);
  const std::string chunk(4096, 'f');
  while (::write(filler, chunk.data(), chunk.size()) > 0) {
  }
  ::close(filler);

  auto block = obtain_shared_input(Ownership::Borrowed);
  ASSERT_TRUE(block.ok()) << block.error();
  // The write lands in a page the file already has, so it succeeds on a full disk. Offset 0 still
  // reads the 1 from the file.
  store_byte(block.value().base() + 10, 0x5A);
  EXPECT_EQ(load_byte(block.value().base()), 1);
}
#endif

}  // namespace

// chuni_io_jvs_init with the shared block's temporary directory on a file system
// that has no room left: the start fails with its record instead of handing the
// host a block whose first write raises SIGBUS.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "usb_support.hpp"
#include "exports.hpp"
#include "io_context.hpp"
#include "shared_input.hpp"
#include "test_support.hpp"
#include "virtual_controller.hpp"

namespace {

using namespace lumenport;
using namespace std::chrono_literals;
using lumenport::testkit::eventually;
using lumenport::testkit::Records;

// The emulator makes its testbed first, in the usual temporary directory; then a
// 64 KiB tmpfs is mounted in the test's own directory, filled up and made the
// temporary directory of the library.
class FullDisk : public ::testing::Test {
 protected:
  FullDisk() { testkit::attach_collecting_records(temp_.path()); }

  void SetUp() override {
    mount_point_ = testkit::join_path(temp_.path(), "full");
    ASSERT_EQ(mkdir(mount_point_.c_str(), 0700), 0);
    // In a mount namespace of this process's own, so that the mount goes with
    // the process even when a failing test never gets to unmount it.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    mounted_ = true;
    int filler = ::open(testkit::join_path(mount_point_, "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(filler, 0);
    const std::string chunk(4096, 'f');
    while (::write(filler, chunk.data(), chunk.size()) > 0) {
    }
    ::close(filler);
    testkit::set_temporary_directory(mount_point_);
  }

  void TearDown() override {
    if (mounted_) umount2(mount_point_.c_str(), MNT_DETACH);
  }

  testkit::TempDirectory temp_;
  virtual_controller::VirtualController controller_;
  std::string mount_point_;
  bool mounted_ = false;
};

TEST_F(FullDisk, InitFailsWithItsRecordAndPublishesNothing) {
  controller_.stream_reports(std::vector<std::uint8_t>(11, 0x24), 1ms);
  EXPECT_EQ(chuni_io_jvs_init(), E_FAIL_RESULT);

  // Whichever of the two calls comes first creates the file and cannot reserve
  // its bytes; the other finds that empty file and cannot extend it.
  const std::string prefix = std::string("\"Failed to create/open shared memory ") + shared_block::SHARED_INPUT_ID + ": ";
  const std::string tail = " the shared memory failed, os error " + std::to_string(ENOSPC) + "\"";
  const std::vector<std::string> reasons{prefix + "Creating" + tail, prefix + "Opening" + tail};
  ASSERT_TRUE(eventually([] { return Records::instance().all().size() >= 2; }));
  std::this_thread::sleep_for(50ms);  // nothing else follows
  const std::vector<std::string> lines = Records::instance().all();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  int init_records = 0;
  int thread_records = 0;
  for (const std::string& reason : reasons) {
    init_records += static_cast<int>(Records::instance().count("ERROR lumenport -> Could not acquire shared memory: " + reason));
    thread_records += static_cast<int>(
        Records::instance().count("ERROR lumenport -> Could not obtain shared memory for controller input: " + reason));
  }
  EXPECT_EQ(init_records, 1) << ::testing::PrintToString(lines);
  EXPECT_EQ(thread_records, 1) << ::testing::PrintToString(lines);

  // The host goes on polling a library with no block, and nothing reads the controller.
  EXPECT_EQ(io_context().session.shared_input(), nullptr);
  std::uint8_t buttons = 0xFF, sensors = 0xFF;
  chuni_io_jvs_poll(&buttons, &sensors);
  const std::size_t delivered = controller_.reports_delivered();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(controller_.reports_delivered(), delivered);
}

}  // namespace

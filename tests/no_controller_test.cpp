// chuni_io_jvs_init with real libusb on a machine without the controller.
#include <gtest/gtest.h>

#include <string>

#include "exports.hpp"
#include "io_context.hpp"
#include "shared_input.hpp"
#include "test_support.hpp"

namespace {

using namespace lumenport;

TEST(NoController, InitFailsWithOneRecordAndChangesNothing) {
  testkit::TempDirectory temp;
  testkit::set_temporary_directory(temp.path());
  on_process_attach();  // installs the logger, as loading the module does

  std::vector<std::string> lines;
  HResult first = 0, second = 0;
  {
    testkit::CapturedOutput output;
    first = chuni_io_jvs_init();
    second = chuni_io_jvs_init();
    lines = output.lines();
  }
  EXPECT_EQ(first, static_cast<HResult>(0x80004005u));
  EXPECT_EQ(second, static_cast<HResult>(0x80004005u));
  const std::string line = "ERROR lumenport -> Could not initialize controller: \"Device not found.\"";
  EXPECT_EQ(lines, (std::vector<std::string>{line, line}));

  EXPECT_FALSE(io_context().session.linked());
  EXPECT_EQ(io_context().session.shared_input(), nullptr);
  EXPECT_NE(io_context().session.usb_context(), nullptr);  // the context stays for a later attempt
  // No input thread ran: it would have created the block.
  EXPECT_FALSE(testkit::file_exists(testkit::join_path(testkit::join_path(temp.path(), "lumenport-shmem"),
                                                       shared_block::SHARED_INPUT_ID)));

  std::uint8_t buttons = 0x12, sensors = 0x34;
  chuni_io_jvs_poll(&buttons, &sensors);
  EXPECT_EQ(buttons, 0x12);
  EXPECT_EQ(sensors, 0x34);
}

}  // namespace

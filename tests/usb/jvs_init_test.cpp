// chuni_io_jvs_init with the real link and libusb against the emulated
// controller: what a successful call sets up, what a second call and a refused
// configuration or claim leave behind, and the records they write.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <libusb.h>

#include "exports.hpp"
#include "io_context.hpp"
#include "shared_input.hpp"
#include "test_support.hpp"
#include "usb_support.hpp"
#include "virtual_controller.hpp"

namespace {

using namespace lumenport;
using namespace std::chrono_literals;
using lumenport::virtual_controller::VirtualController;
using Op = VirtualController::Op;
using Report = std::vector<std::uint8_t>;

constexpr HResult E_FAIL = static_cast<HResult>(0x80004005u);
const std::string INIT_FAILED = "ERROR lumenport -> Could not initialize controller: ";
const std::string THREAD_STARTED = "INFO lumenport -> Input thread started";

using lumenport::testkit::eventually;

// Device handles this process holds open. Under umockdev an opened device node
// is a socket connected to the testbed's emulation of it, whose server end lives
// in this process too: count only the connected ends, whose peer is the node.
int open_device_handles() {
  int count = 0;
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return -1;
  while (const dirent* entry = readdir(directory)) {
    const int descriptor = std::atoi(entry->d_name);
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || descriptor == dirfd(directory)) continue;
    sockaddr_un peer{};
    socklen_t size = sizeof peer;
    if (getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sun_family != AF_UNIX) continue;
    if (std::string_view(peer.sun_path).find("/dev/bus/usb/") != std::string_view::npos) ++count;
  }
  closedir(directory);
  return count;
}

// The first 11 bytes of the published block, or empty while nothing is published.
Report published_report() {
  const SharedInputHolder* holder = io_context().session.shared_input();
  if (holder == nullptr) return {};
  Report bytes(shared_block::SHARED_INPUT_SIZE);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = shared_block::load_byte(holder->handle.base() + i);
  return bytes;
}

std::vector<VirtualController::Event> events_of(const VirtualController& vc, int handle) {
  std::vector<VirtualController::Event> found;
  for (const auto& event : vc.events()) {
    if (event.handle == handle) found.push_back(event);
  }
  return found;
}

bool has_event(const VirtualController& vc, Op op, int handle, int value, int error) {
  for (const auto& event : vc.events()) {
    if (event.op == op && event.handle == handle && (op == Op::Open || op == Op::Close || event.value == value) &&
        event.error == error) {
      return true;
    }
  }
  return false;
}

// A fresh temporary directory (so a fresh shared block), the logger at info
// and the emulated controller, created before the library's first libusb_init.
class JvsInitBase : public ::testing::Test {
 protected:
  explicit JvsInitBase(VirtualController::Options options) : vc(prepare(temp, options)) {
    on_process_attach();
  }

  static VirtualController::Options prepare(const testkit::TempDirectory& temp, VirtualController::Options options) {
    testkit::set_temporary_directory(temp.path());
    setenv("LUMENPORT_LOG", "info", 1);
    return options;
  }

  std::string block_file() const {
    return testkit::join_path(testkit::join_path(temp.path(), shared_block::FACILITY_DIRECTORY),
                              shared_block::SHARED_INPUT_ID);
  }

  // The controller streams `report` every 2 ms, so the input thread never times out.
  void stream(const Report& report) { vc.stream_reports(report, 2ms); }

  testkit::TempDirectory temp;
  VirtualController vc;
};

class JvsInit : public JvsInitBase {
 protected:
  JvsInit() : JvsInitBase({}) {}
};

const Report FIRST_REPORT{0x10, 0x20, 0x30, 0x08, 0x01, 0x00, 0x00, 0x00, 0x00, 0x90, 0xA0};

TEST_F(JvsInit, OpensTheControllerPublishesTheBlockAndStartsTheInputThread) {
  stream(FIRST_REPORT);
  // Nothing may fail while standard output is captured: GoogleTest writes its
  // messages there. Hence the values kept for the checks below.
  std::vector<std::string> lines;
  HResult result = -1;
  bool landed = false;
  {
    testkit::CapturedOutput output;
    result = chuni_io_jvs_init();
    landed = eventually([] { return published_report() == FIRST_REPORT; });
    lines = output.lines();
  }
  ASSERT_EQ(result, 0);
  EXPECT_TRUE(landed);
  EXPECT_EQ(lines, (std::vector<std::string>{THREAD_STARTED}));

  EXPECT_TRUE(has_event(vc, Op::SetConfiguration, 1, 1, 0));
  EXPECT_TRUE(has_event(vc, Op::Claim, 1, 0, 0));
  EXPECT_FALSE(has_event(vc, Op::Close, 1, 0, 0));
  EXPECT_EQ(open_device_handles(), 1);
  EXPECT_TRUE(io_context().session.linked());
  ASSERT_NE(io_context().session.shared_input(), nullptr);
  EXPECT_TRUE(testkit::file_exists(block_file()));

  // The host's view of the same report: test button (byte 3 bit 3), sensor 4
  // (byte 4 bit 0), which the host sees in bit 5.
  std::uint8_t buttons = 0, sensors = 0;
  chuni_io_jvs_poll(&buttons, &sensors);
  EXPECT_EQ(buttons, 0x01);
  EXPECT_EQ(sensors, 0x20);

  // The thread keeps reading: a change of the stream reaches the block.
  vc.set_stream_byte(9, 0x5F);
  EXPECT_TRUE(eventually([] {
    Report report = published_report();
    return report.size() == 11 && report[9] == 0x5F;
  }));
}

// Runs a first, successful init and waits until its thread fills the block.
class SecondInit : public JvsInit {
 protected:
  void SetUp() override {
    stream(FIRST_REPORT);
    output.emplace();
    const HResult first = chuni_io_jvs_init();
    const bool landed = first == 0 && eventually([] { return published_report() == FIRST_REPORT; });
    if (!landed) output.reset();
    ASSERT_EQ(first, 0);
    ASSERT_TRUE(landed);
  }

  // Ends the capture (before anything is checked: GoogleTest writes its messages
  // to standard output) and returns the lines written after the first call's.
  std::vector<std::string> end_capture() {
    std::vector<std::string> lines = output->lines();
    output.reset();
    EXPECT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), THREAD_STARTED);
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
  }

  // The first link still moves both kinds of transfer.
  void expect_first_link_working() {
    vc.set_stream_byte(10, 0xC3);
    EXPECT_TRUE(eventually([] {
      Report report = published_report();
      return report.size() == 11 && report[10] == 0xC3;
    }));

    ASSERT_EQ(chuni_io_led_init(), 0);
    std::uint8_t rgb[93];
    for (int i = 0; i < 93; ++i) rgb[i] = static_cast<std::uint8_t>(i);
    const std::size_t before = vc.out_transfers().size();
    chuni_io_slider_set_leds(rgb);
    ASSERT_TRUE(vc.wait_for_out_transfers(before + 1, 20s));
    const auto transfers = vc.out_transfers();
    ASSERT_EQ(transfers.size(), before + 1);
    EXPECT_EQ(transfers.back().endpoint, 0x03);
    ASSERT_EQ(transfers.back().data.size(), 240u);
    EXPECT_EQ(transfers.back().data[0], 0x42);
    EXPECT_EQ(transfers.back().data[1], 0x4C);
    EXPECT_EQ(transfers.back().data[3], 2);  // the first LED's bytes reversed
    EXPECT_EQ(transfers.back().data[5], 0);
  }

  std::optional<testkit::CapturedOutput> output;
};

TEST_F(SecondInit, IsRefusedBusyWhileTheFirstHandleHoldsItsClaim) {
  const HResult second = chuni_io_jvs_init();
  const int handles = open_device_handles();
  // The emulator holds back a conflicting SETCONFIGURATION for 20 ms, in case the
  // holder's close is still on its way, and the first link's reads may stall for as
  // long and time out meanwhile. A kernel answers at once; those records are the
  // input thread's, not this call's.
  const std::vector<std::string> records = testkit::without_read_timeouts(end_capture());
  EXPECT_EQ(records, (std::vector<std::string>{INIT_FAILED + "Busy"}));
  EXPECT_EQ(second, E_FAIL);
  EXPECT_EQ(handles, 1);

  EXPECT_TRUE(has_event(vc, Op::SetConfiguration, 2, 1, EBUSY));
  EXPECT_FALSE(has_event(vc, Op::Claim, 2, 0, 0));
  EXPECT_TRUE(eventually([&] { return has_event(vc, Op::Close, 2, 0, 0); }));
  expect_first_link_working();
}

class SecondInitWithoutOwnership : public SecondInit {
 protected:
  void SetUp() override {
    vc.set_kernel_like_ownership(false);
    SecondInit::SetUp();
  }
};

TEST_F(SecondInitWithoutOwnership, IsNotStoredAndReleasesItsHandle) {
  const HResult second = chuni_io_jvs_init();
  const int handles = open_device_handles();
  const bool closed = eventually([&] { return has_event(vc, Op::Close, 2, 0, 0); });
  // A second input thread would have written its record at once.
  std::this_thread::sleep_for(50ms);
  // A busy machine can make the first link's read time out meanwhile.
  const std::vector<std::string> records = testkit::without_read_timeouts(end_capture());
  EXPECT_EQ(records, (std::vector<std::string>{INIT_FAILED + "\"Could not store device handle\""}));
  EXPECT_EQ(second, E_FAIL);
  EXPECT_EQ(handles, 1);
  ASSERT_TRUE(closed);

  std::vector<Op> second_handle;
  for (const auto& event : events_of(vc, 2)) {
    EXPECT_EQ(event.error, 0);
    second_handle.push_back(event.op);
  }
  EXPECT_EQ(second_handle, (std::vector<Op>{Op::Open, Op::SetConfiguration, Op::Claim, Op::Release, Op::Close}));
  EXPECT_FALSE(has_event(vc, Op::Release, 1, 0, 0));
  EXPECT_FALSE(has_event(vc, Op::Close, 1, 0, 0));

  expect_first_link_working();
}

// ---- a configuration or claim the device refuses ----

enum class Stage { Configuration, Claim };

struct Refusal {
  Stage stage;
  int error;
  const char* kind;  // as libusb 1.0.26 reports the errno, by the library's name
};

void PrintTo(const Refusal& refusal, std::ostream* out) {
  *out << (refusal.stage == Stage::Configuration ? "configuration" : "claim") << " errno " << refusal.error << " -> "
       << refusal.kind;
}

class RefusedInit : public JvsInit, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedInit, FailsClosesTheHandleAndLeavesNothingBehind) {
  const Refusal& refusal = GetParam();
  stream(FIRST_REPORT);
  if (refusal.stage == Stage::Configuration) {
    vc.refuse_set_configuration(refusal.error);
  } else {
    vc.refuse_claim(refusal.error);
  }
  std::vector<std::string> lines;
  HResult result = 0;
  int handles_after = -1;
  {
    testkit::CapturedOutput output;
    result = chuni_io_jvs_init();
    handles_after = open_device_handles();
    lines = output.lines();
  }
  EXPECT_EQ(result, E_FAIL);
  EXPECT_EQ(handles_after, 0);  // closed before the call returned
  EXPECT_EQ(lines, (std::vector<std::string>{INIT_FAILED + refusal.kind}));

  if (refusal.stage == Stage::Configuration) {
    EXPECT_TRUE(has_event(vc, Op::SetConfiguration, 1, 1, refusal.error));
    EXPECT_FALSE(has_event(vc, Op::Claim, 1, 0, 0));
  } else {
    EXPECT_TRUE(has_event(vc, Op::SetConfiguration, 1, 1, 0));
    EXPECT_TRUE(has_event(vc, Op::Claim, 1, 0, refusal.error));
  }
  EXPECT_TRUE(eventually([&] { return has_event(vc, Op::Close, 1, 0, 0); }));
  EXPECT_FALSE(io_context().session.linked());
  EXPECT_EQ(io_context().session.shared_input(), nullptr);
  EXPECT_FALSE(testkit::file_exists(block_file()));  // no input thread ran

  // Once the device accepts, the next call opens it.
  vc.refuse_set_configuration(0);
  vc.refuse_claim(0);
  EXPECT_EQ(chuni_io_jvs_init(), 0);
  EXPECT_TRUE(io_context().session.linked());
  EXPECT_TRUE(eventually([] { return published_report() == FIRST_REPORT; }));
}

INSTANTIATE_TEST_SUITE_P(
    ErrnoToKind, RefusedInit,
    ::testing::Values(Refusal{Stage::Configuration, EBUSY, "Busy"}, Refusal{Stage::Configuration, EACCES, "Other"},
                      Refusal{Stage::Configuration, ENODEV, "NoDevice"},
                      Refusal{Stage::Configuration, EINVAL, "NotFound"}, Refusal{Stage::Claim, EBUSY, "Busy"},
                      Refusal{Stage::Claim, EACCES, "Other"}, Refusal{Stage::Claim, ENODEV, "NoDevice"},
                      Refusal{Stage::Claim, ENOENT, "NotFound"}));

// ---- only a device with other ids on the bus ----

class OnlyAnotherDevice : public JvsInitBase {
 protected:
  OnlyAnotherDevice() : JvsInitBase({.controller_plugged = false}) { vc.add_device(0x1234, 0x5678); }
};

bool controller_listed(libusb_context* context) {
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  bool found = false;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(list[i], &descriptor);
    found |= descriptor.idVendor == VirtualController::VENDOR_ID && descriptor.idProduct == VirtualController::PRODUCT_ID;
  }
  libusb_free_device_list(list, 1);
  return found;
}

TEST_F(OnlyAnotherDevice, IsNotTheControllerUntilTheControllerIsPlugged) {
  stream(FIRST_REPORT);
  std::vector<std::string> lines;
  HResult result = 0;
  {
    testkit::CapturedOutput output;
    result = chuni_io_jvs_init();
    lines = output.lines();
  }
  EXPECT_EQ(result, E_FAIL);
  EXPECT_EQ(lines, (std::vector<std::string>{INIT_FAILED + "\"Device not found.\""}));
  EXPECT_TRUE(vc.events().empty());
  EXPECT_FALSE(io_context().session.linked());
  EXPECT_EQ(io_context().session.shared_input(), nullptr);

  vc.plug();
  libusb_context* context = io_context().session.usb_context();
  ASSERT_NE(context, nullptr);
  // libusb learns of the new device from a hotplug event, on a thread of its own.
  ASSERT_TRUE(eventually([&] { return controller_listed(context); }));
  EXPECT_EQ(chuni_io_jvs_init(), 0);
  EXPECT_TRUE(has_event(vc, Op::Claim, 1, 0, 0));
  EXPECT_TRUE(eventually([] { return published_report() == FIRST_REPORT; }));
}

}  // namespace

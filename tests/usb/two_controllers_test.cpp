// Two controllers with the same ids on one bus, against the emulated controller:
// the init opens the first one that opens and claims, and after a hub reset that
// brings both back the reconnect takes the one at the port the library had, when
// the other one is held by another program and when it is free.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <libusb.h>

#include "exports.hpp"
#include "io_context.hpp"
#include "record_texts.hpp"
#include "test_support.hpp"
#include "usb_support.hpp"
#include "virtual_controller.hpp"

namespace {

using namespace lumenport;
using namespace std::chrono_literals;
using testkit::block_bytes;
using testkit::eventually;
using testkit::Records;
using test::VirtualController;
using Bytes = VirtualController::Bytes;
using Op = VirtualController::Op;

const std::string DISCONNECTED = std::string("ERROR lumenport -> ") + records::CONNECTION_LOST;
const std::string RECONNECTED = std::string("INFO lumenport -> ") + records::RECONNECTED;

// What each controller streams: the test button on one, the service button on the other.
Bytes report_of(std::size_t controller) {
  Bytes report(11, 0);
  report[3] = controller == 0 ? 0x04 : 0x08;
  return report;
}

// The ports of the controllers `context` lists, in its order.
std::vector<int> controller_ports(libusb_context* context) {
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  std::vector<int> ports;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(list[i], &descriptor);
    if (descriptor.idVendor != VirtualController::kVendorId || descriptor.idProduct != VirtualController::kProductId) {
      continue;
    }
    std::uint8_t numbers[7] = {};
    ports.push_back(libusb_get_port_numbers(list[i], numbers, 7) == 1 ? numbers[0] : -1);
  }
  if (count >= 0) libusb_free_device_list(list, 1);
  return ports;
}

// Claims the library had accepted on `controller`.
std::size_t claims_accepted(const VirtualController& vc, std::size_t controller) {
  std::size_t count = 0;
  for (const auto& event : vc.events()) {
    count += event.op == Op::claim && event.controller == controller && event.error == 0;
  }
  return count;
}

// Two controllers streaming their own reports; `first` is the one libusb lists
// first, as a context made now sees the bus (the library's, made by its init,
// scans it the same way), `other` the second one. Info level, so that the
// reconnect is recorded.
class TwoControllers : public ::testing::Test {
 protected:
  TwoControllers() {
    testkit::attach_collecting_records(temp_.path(), "info");
    vc_.add_controller();
    for (std::size_t c = 0; c < 2; ++c) vc_.stream_reports(report_of(c), 1ms, c);
    libusb_context* context = nullptr;
    EXPECT_EQ(libusb_init(&context), 0);
    const std::vector<int> ports = controller_ports(context);
    libusb_exit(context);
    EXPECT_EQ(ports.size(), 2u);
    first_ = !ports.empty() && ports.front() == vc_.port(1) ? 1 : 0;
    other_ = 1 - first_;
  }

  // The init meets the first one held by another program (`held_times` claims
  // refused Busy, < 0: for good) and opens the other one.
  void init_with_the_first_held(int held_times) {
    vc_.refuse_claim(EBUSY, held_times, first_);
    ASSERT_EQ(chuni_io_jvs_init(), S_OK_RESULT);
    // What the test is about: the library, too, lists the held one first.
    ASSERT_EQ(controller_ports(io_context().usb_context.get()).front(), vc_.port(first_));
    ASSERT_TRUE(eventually([&] { return block_bytes() == report_of(other_); }));
    EXPECT_EQ(claims_accepted(vc_, first_), 0u);
    EXPECT_EQ(claims_accepted(vc_, other_), 1u);
  }

  testkit::TempDirectory temp_;
  VirtualController vc_;
  std::size_t first_ = 0;
  std::size_t other_ = 1;
};

TEST_F(TwoControllers, InitOpensTheSecondWhenTheFirstIsHeldByAnotherProgram) {
  init_with_the_first_held(-1);
  // The held one was tried, refused and closed again at once.
  int refused_handle = 0;
  for (const auto& event : vc_.events()) {
    if (event.controller == first_ && event.op == Op::claim && event.error == EBUSY) refused_handle = event.handle;
  }
  ASSERT_NE(refused_handle, 0);
  EXPECT_TRUE(eventually([&] {
    for (const auto& event : vc_.events()) {
      if (event.op == Op::close && event.handle == refused_handle) return true;
    }
    return false;
  }));
  const Bytes led(93, 0x44);
  chuni_io_slider_set_leds(led.data());
  ASSERT_TRUE(vc_.wait_for_out_transfers(1, 20s));
  EXPECT_EQ(vc_.out_transfers().at(0).controller, other_);
  for (const std::string& line : Records::instance().all()) {
    EXPECT_EQ(line.find("Could not initialize controller"), std::string::npos) << line;
  }
}

// After a hub reset both are back; the one listed first is held by another
// program again, or free. Either way the library reopens its own.
class HubReset : public TwoControllers, public ::testing::WithParamInterface<bool> {};

TEST_P(HubReset, TheReconnectTakesTheControllerAtThePortItHad) {
  const bool first_held_again = GetParam();
  init_with_the_first_held(first_held_again ? -1 : 1);

  // Both refused until both are listed, so that the reconnect cannot take one
  // while the other is still away.
  vc_.refuse_claim(EBUSY, -1, 0);
  vc_.refuse_claim(EBUSY, -1, 1);
  vc_.unplug(first_);
  vc_.unplug(other_);
  ASSERT_TRUE(eventually([] { return Records::instance().count(DISCONNECTED) == 1; }));
  // The one plugged last is listed first.
  vc_.plug(other_);
  vc_.plug(first_);
  libusb_context* context = io_context().usb_context.get();
  ASSERT_TRUE(eventually([&] { return controller_ports(context).size() == 2; }));
  ASSERT_EQ(controller_ports(context).front(), vc_.port(first_));
  vc_.refuse_claim(0, -1, other_);
  if (!first_held_again) vc_.refuse_claim(0, -1, first_);

  ASSERT_TRUE(eventually([] { return Records::instance().count(RECONNECTED) == 1; }));
  EXPECT_TRUE(eventually([&] { return block_bytes() == report_of(other_); }));
  EXPECT_EQ(claims_accepted(vc_, first_), 0u);
  EXPECT_EQ(claims_accepted(vc_, other_), 2u);
}

INSTANTIATE_TEST_SUITE_P(FirstOne, HubReset, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("HeldAgain") : std::string("Free");
                         });

}  // namespace

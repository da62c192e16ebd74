// ControllerLink's two transfers against the emulated controller through the
// system libusb: what a read leaves in the buffer, how silence and an unplugged
// device come back, and that an LED frame goes out whole. Also which of two
// controllers a search takes under each plan, what its observer is told, and
// what a listing of the bus names.
#include <gtest/gtest.h>

#include <libusb.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backends/zidozuze_v1.hpp"
#include "once_cell.hpp"
#include "virtual_controller.hpp"

namespace {

using namespace lumenport;
using namespace std::chrono_literals;
using lumenport::virtual_controller::VirtualController;
using zidozuze_v1::ControllerId;
using zidozuze_v1::ControllerLink;
using zidozuze_v1::SearchPlan;
using zidozuze_v1::SearchStage;
using zidozuze_v1::SearchStep;
using zidozuze_v1::UsbContextCell;
using zidozuze_v1::UsbError;

using Report = std::array<std::uint8_t, 11>;

// A link of its own, outside the process-wide IoContext. The cell never gives
// its link back, so the handle stays open until the process ends.
class ControllerLinkUsb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = ControllerLink::open(context, device);
    ASSERT_TRUE(opened) << zidozuze_v1::usb_error_name(opened.error());
    ASSERT_TRUE(device.is_full());
  }

  const ControllerLink& link() { return device.get(); }

  static Report filled(std::uint8_t value) {
    Report bytes;
    bytes.fill(value);
    return bytes;
  }

  VirtualController vc;  // before the context: libusb must find the testbed at init
  UsbContextCell context;
  OnceCell<ControllerLink> device;
};

TEST_F(ControllerLinkUsb, ReadsAWholeReport) {
  const Report sent{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA};
  vc.queue_report(sent);
  Report buffer = filled(0xEE);
  auto received = link().read_report(buffer.data(), static_cast<std::int32_t>(buffer.size()));
  ASSERT_TRUE(received);
  EXPECT_EQ(received.value(), 11);
  EXPECT_EQ(buffer, sent);
}

TEST_F(ControllerLinkUsb, AShortReportChangesOnlyItsOwnBytes) {
  vc.queue_report({0x01, 0x02, 0x03, 0x04});
  Report buffer = filled(0xA5);
  auto received = link().read_report(buffer.data(), static_cast<std::int32_t>(buffer.size()));
  ASSERT_TRUE(received);
  EXPECT_EQ(received.value(), 4);
  EXPECT_EQ(buffer, (Report{0x01, 0x02, 0x03, 0x04, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5}));
}

TEST_F(ControllerLinkUsb, AZeroLengthCompletionIsASuccessWithNothingRead) {
  vc.queue_report(std::vector<std::uint8_t>{});
  Report buffer = filled(0x5A);
  auto received = link().read_report(buffer.data(), static_cast<std::int32_t>(buffer.size()));
  ASSERT_TRUE(received);
  EXPECT_EQ(received.value(), 0);
  EXPECT_EQ(buffer, filled(0x5A));
  EXPECT_EQ(vc.reports_delivered(), 1u);
}

TEST_F(ControllerLinkUsb, SilenceTimesOutAfterTheReadPeriod) {
  Report buffer = filled(0x3C);
  const auto started = std::chrono::steady_clock::now();
  auto received = link().read_report(buffer.data(), static_cast<std::int32_t>(buffer.size()));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error(), UsbError::Timeout);
  // libusb's timeout is 20 ms; allow for its timer granularity, but a read that
  // gave up at once would land well below this.
  EXPECT_GE(elapsed, 15ms);
  EXPECT_EQ(buffer, filled(0x3C));
}

TEST_F(ControllerLinkUsb, AFrameArrivesWholeOnTheLedEndpoint) {
  std::uint8_t frame[zidozuze_v1::LED_FRAME_LENGTH];
  for (int i = 0; i < zidozuze_v1::LED_FRAME_LENGTH; ++i) frame[i] = static_cast<std::uint8_t>(i * 13 + 7);
  auto sent = link().write_frame(frame);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent.value(), zidozuze_v1::LED_FRAME_LENGTH);

  ASSERT_TRUE(vc.wait_for_out_transfers(1, 20s));
  const auto transfers = vc.out_transfers();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].endpoint, 0x03);
  EXPECT_EQ(transfers[0].data, std::vector<std::uint8_t>(std::begin(frame), std::end(frame)));
}

TEST_F(ControllerLinkUsb, AnUnpluggedControllerGivesNoDeviceForBothTransfers) {
  vc.stream_reports(filled(0x01), 1ms);  // a read would succeed if the device were still there
  vc.unplug();

  Report buffer = filled(0x77);
  auto received = link().read_report(buffer.data(), static_cast<std::int32_t>(buffer.size()));
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error(), UsbError::NoDevice);
  EXPECT_EQ(buffer, filled(0x77));

  const std::uint8_t frame[zidozuze_v1::LED_FRAME_LENGTH]{};
  auto sent = link().write_frame(frame);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), UsbError::NoDevice);
  EXPECT_TRUE(vc.out_transfers().empty());
}

// The controllers `context` lists, in its order.
std::vector<ControllerId> listed_controllers(libusb_context* context) {
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  std::vector<ControllerId> ids;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(list[i], &descriptor);
    if (descriptor.idVendor == VirtualController::VENDOR_ID && descriptor.idProduct == VirtualController::PRODUCT_ID) {
      ids.push_back(zidozuze_v1::controller_id(list[i]));
    }
  }
  if (count >= 0) libusb_free_device_list(list, 1);
  return ids;
}

// Every step a search tells, and the claimed ones it takes (all, or none).
struct Steps final : zidozuze_v1::SearchObserver {
  explicit Steps(bool take) : take(take) {}
  bool tried(const SearchStep& step, const ControllerLink* claimed) override {
    EXPECT_EQ(claimed != nullptr, step.stage == SearchStage::Claimed);
    steps.push_back(step);
    return take;
  }
  bool take;
  std::vector<SearchStep> steps;
};

// Two controllers, `first` and `second` as libusb lists them. Each case's link
// is destroyed (released, closed) before the next.
TEST(ControllerSearch, EachPlanTakesItsControllerInItsOrder) {
  VirtualController vc;
  vc.add_controller();
  UsbContextCell cell;
  auto context = cell.get_or_create();
  ASSERT_TRUE(context);
  const std::vector<ControllerId> ids = listed_controllers(context.value());
  ASSERT_EQ(ids.size(), 2u);
  const ControllerId first = ids[0];
  const ControllerId second = ids[1];
  const ControllerId replugged_first{first.port, static_cast<std::uint8_t>(first.address + 100)};

  struct Case {
    const char* name;
    const zidozuze_v1::UsbPort* preferred;
    std::vector<ControllerId> skipped;
    std::vector<ControllerId> last_resort;
    std::optional<ControllerId> taken;  // none: DeviceNotFound
  };
  const Case cases[] = {
      {"list order", nullptr, {}, {}, first},
      {"the preferred port first", &second.port, {}, {}, second},
      {"the first skipped", nullptr, {first}, {}, second},
      {"both skipped", nullptr, {first, second}, {}, std::nullopt},
      {"the first a last resort", nullptr, {}, {first}, second},
      {"a last resort before none at all", nullptr, {second}, {first}, first},
      {"a last resort over the preferred port", &first.port, {}, {first}, second},
      {"both a last resort", nullptr, {}, {second, first}, first},
      // The same port under another address: a replug, which is not passed over.
      {"another plug-in skipped", nullptr, {replugged_first}, {}, first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchPlan plan;
    plan.preferred = c.preferred;
    plan.skipped = c.skipped;
    plan.last_resort = c.last_resort;
    auto link = ControllerLink::open_listed(context.value(), plan);
    if (!c.taken) {
      ASSERT_FALSE(link);
      EXPECT_EQ(link.error(), UsbError::DeviceNotFound);
      continue;
    }
    ASSERT_TRUE(link) << zidozuze_v1::usb_error_name(link.error());
    EXPECT_EQ(link.value().id(), *c.taken);
    EXPECT_TRUE(link.value().is_open());
  }
}

// An observer that takes nothing sees every controller tried, each once, in
// the search's order, and how far each got; the search then has no result and
// keeps nothing.
TEST(ControllerSearch, AnObserverIsToldOfEveryTryAndMayDeclineEach) {
  VirtualController vc;
  const std::size_t refusing = vc.add_controller();
  vc.refuse_claim(EBUSY, -1, refusing);
  UsbContextCell cell;
  auto context = cell.get_or_create();
  ASSERT_TRUE(context);
  const std::vector<ControllerId> ids = listed_controllers(context.value());
  ASSERT_EQ(ids.size(), 2u);
  const ControllerId busy = ids[0].port.numbers[0] == vc.port(refusing) ? ids[0] : ids[1];
  const ControllerId free = busy == ids[0] ? ids[1] : ids[0];

  Steps declining(false);
  SearchPlan plan;
  plan.preferred = &free.port;
  auto none = ControllerLink::open_listed(context.value(), plan, &declining);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), UsbError::Busy);
  ASSERT_EQ(declining.steps.size(), 2u);
  EXPECT_EQ(declining.steps[0].id, free);
  EXPECT_EQ(declining.steps[0].stage, SearchStage::Claimed);
  EXPECT_EQ(declining.steps[1].id, busy);
  EXPECT_EQ(declining.steps[1].stage, SearchStage::ClaimRefused);
  EXPECT_EQ(declining.steps[1].error, UsbError::Busy);
  // The declined one was released and is free for the next search.
  Steps taking(true);
  auto link = ControllerLink::open_listed(context.value(), plan, &taking);
  ASSERT_TRUE(link);
  EXPECT_EQ(link.value().id(), free);
  ASSERT_EQ(taking.steps.size(), 1u);
}

// A listing names every device of libusb's list in its order, controller or
// not, by the ids of its descriptor and where it is plugged in, and leaves
// every controller to be opened afterwards. A context of the caller's own
// serves it as the process's does.
TEST(ControllerListing, NamesEveryListedDeviceInListOrder) {
  VirtualController vc;
  vc.add_controller();
  vc.add_device(VirtualController::VENDOR_ID, 0x2334);
  vc.add_device(0x1234, VirtualController::PRODUCT_ID);
  auto context = zidozuze_v1::UsbContext::create();
  ASSERT_TRUE(context) << zidozuze_v1::usb_error_name(context.error());

  auto listed = zidozuze_v1::list_devices(context.value().get());
  ASSERT_TRUE(listed) << zidozuze_v1::usb_error_name(listed.error());
  std::vector<ControllerId> controllers;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> others;
  for (const zidozuze_v1::ListedDevice& device : listed.value()) {
    ASSERT_TRUE(device.described);
    if (device.is_controller()) {
      controllers.push_back(device.id);
    } else {
      others.emplace_back(device.vendor_id, device.product_id);
    }
  }
  EXPECT_EQ(controllers, listed_controllers(context.value().get()));
  EXPECT_EQ(controllers.size(), 2u);
  std::sort(others.begin(), others.end());
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> expected_others = {
      {0x1234, VirtualController::PRODUCT_ID}, {VirtualController::VENDOR_ID, 0x2334}};
  EXPECT_EQ(others, expected_others);

  // Each controller listed is still free: the listing opened none.
  for (const ControllerId& id : controllers) {
    std::vector<ControllerId> skipped;
    for (const ControllerId& other : controllers) {
      if (other != id) skipped.push_back(other);
    }
    SearchPlan plan;
    plan.skipped = skipped;
    auto link = ControllerLink::open_listed(context.value().get(), plan);
    ASSERT_TRUE(link) << zidozuze_v1::usb_error_name(link.error());
    EXPECT_EQ(link.value().id(), id);
  }
}

}  // namespace

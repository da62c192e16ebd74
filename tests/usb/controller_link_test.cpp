// ControllerLink's two transfers against the emulated controller through the
// system libusb: what a read leaves in the buffer, how silence and an unplugged
// device come back, and that an LED frame goes out whole.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "backends/zidozuze_v1.hpp"
#include "once_cell.hpp"
#include "virtual_controller.hpp"

namespace {

using namespace lumenport;
using namespace std::chrono_literals;
using lumenport::test::VirtualController;
using zidozuze_v1::ControllerLink;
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

}  // namespace

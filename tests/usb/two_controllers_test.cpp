// Two controllers with the same ids on one bus, against the emulated controller:
// the init opens the first one that opens and claims, and after a hub reset that
// brings both back the reconnect takes the one at the port the library had, when
// the other one is held by another program and when it is free. A silent one
// held is left for a live one after 2 s, two silent ones are not swapped back,
// a silent one left is taken back when it is the only one listed, and a silent
// one alone is kept.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <libusb.h>

#include "exports.hpp"
#include "io_context.hpp"
#include "logging.hpp"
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
using virtual_controller::VirtualController;
using Bytes = VirtualController::Bytes;
using Op = VirtualController::Op;

const std::string DISCONNECTED = std::string("ERROR lumenport -> ") + records::CONNECTION_LOST;
const std::string RECONNECTED = std::string("INFO lumenport -> ") + records::RECONNECTED;
const std::string SWITCHED = std::string("ERROR lumenport -> ") + records::SWITCHED_FROM_SILENT;

// The record of a switch from the controller at port `left` of bus 1 to the one at `taken`.
std::string switched(int left, int taken) {
  return SWITCHED + "the one at bus 1, port " + std::to_string(left) + " was left for the one at bus 1, port " +
         std::to_string(taken);
}

// When each record starting with `prefix` was written, in order.
std::vector<Records::Clock::time_point> written_at(const std::string& prefix) {
  log::flush();
  Records& records = Records::instance();
  std::lock_guard<std::mutex> guard(records.lock);
  std::vector<Records::Clock::time_point> times;
  for (const auto& entry : records.entries) {
    if (entry.line.rfind(prefix, 0) == 0) times.push_back(entry.at);
  }
  return times;
}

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
    if (descriptor.idVendor != VirtualController::VENDOR_ID || descriptor.idProduct != VirtualController::PRODUCT_ID) {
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
    count += event.op == Op::Claim && event.controller == controller && event.error == 0;
  }
  return count;
}

// The handles `controller` was opened on, and those its claims were accepted on.
std::vector<int> handles_of(const VirtualController& vc, std::size_t controller, Op op) {
  std::vector<int> handles;
  for (const auto& event : vc.events()) {
    if (event.controller == controller && event.op == op && event.error == 0) handles.push_back(event.handle);
  }
  return handles;
}

// Claims refused on `controller`: each one a try of it by a search.
std::size_t claims_refused(const VirtualController& vc, std::size_t controller) {
  std::size_t count = 0;
  for (const auto& event : vc.events()) {
    count += event.op == Op::Claim && event.controller == controller && event.error != 0;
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
    ASSERT_EQ(controller_ports(io_context().session.usb_context()).front(), vc_.port(first_));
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
    if (event.controller == first_ && event.op == Op::Claim && event.error == EBUSY) refused_handle = event.handle;
  }
  ASSERT_NE(refused_handle, 0);
  EXPECT_TRUE(eventually([&] {
    for (const auto& event : vc_.events()) {
      if (event.op == Op::Close && event.handle == refused_handle) return true;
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
  libusb_context* context = io_context().session.usb_context();
  ASSERT_TRUE(eventually([&] { return controller_ports(context).size() == 2; }));
  ASSERT_EQ(controller_ports(context).front(), vc_.port(first_));
  vc_.refuse_claim(0, -1, other_);
  if (!first_held_again) vc_.refuse_claim(0, -1, first_);

  ASSERT_TRUE(eventually([] { return Records::instance().count(RECONNECTED) == 1; }));
  EXPECT_TRUE(eventually([&] { return block_bytes() == report_of(other_); }));
  EXPECT_EQ(claims_accepted(vc_, first_), 0u);
  EXPECT_EQ(claims_accepted(vc_, other_), 2u);
}

// The one listed first, taken by the init, sent one report and then nothing;
// the other streams a report shorter than the block. After 2 s of silence the
// library leaves the first for the other, which it reads from then on, and the
// silent one's report is gone from the block rather than showing under the
// other's bytes.
TEST_F(TwoControllers, ASilentControllerIsLeftForALiveOneAfterTwoSeconds) {
  Bytes last_of_first(11, 0);
  last_of_first[3] = 0x04;  // the test button
  last_of_first[8] = 0x02;  // a slider cell
  const Bytes short_of_other{0x00, 0x00, 0x00, 0x08};  // the service button
  vc_.silence(first_);
  vc_.queue_report(last_of_first, first_);
  vc_.stream_reports(short_of_other, 1ms, other_);

  const auto before_init = Records::Clock::now();
  ASSERT_EQ(chuni_io_jvs_init(), S_OK_RESULT);
  ASSERT_EQ(chuni_io_led_init(), S_OK_RESULT);
  ASSERT_EQ(controller_ports(io_context().session.usb_context()).front(), vc_.port(first_));
  EXPECT_TRUE(eventually([&] { return block_bytes() == last_of_first; }));
  ASSERT_EQ(claims_accepted(vc_, first_), 1u);

  Bytes expected(11, 0);
  expected[3] = 0x08;
  ASSERT_TRUE(eventually([&] { return block_bytes() == expected; })) << "the live controller was never read";
  const std::vector<Records::Clock::time_point> switches = written_at(SWITCHED);
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_GE(switches.front() - before_init, 2s) << "left before it had been silent for 2 s";
  EXPECT_EQ(Records::instance().starting_with(SWITCHED),
            std::vector<std::string>{switched(vc_.port(first_), vc_.port(other_))});

  // The silent one's interface was released and its handle closed; the other
  // was claimed once and gets the LED frames.
  const std::vector<int> first_handles = handles_of(vc_, first_, Op::Claim);
  ASSERT_EQ(first_handles.size(), 1u);
  EXPECT_EQ(handles_of(vc_, first_, Op::Release), first_handles);
  EXPECT_TRUE(eventually([&] { return handles_of(vc_, first_, Op::Close) == first_handles; }));
  EXPECT_EQ(claims_accepted(vc_, other_), 1u);
  const Bytes led(93, 0x44);
  chuni_io_slider_set_leds(led.data());
  ASSERT_TRUE(vc_.wait_for_out_transfers(1, 20s));
  EXPECT_EQ(vc_.out_transfers().back().controller, other_);
  for (const std::string& line : Records::instance().all()) {
    EXPECT_EQ(line.find(records::CONNECTION_LOST), std::string::npos) << line;
  }
}

// Two silent controllers and a third that another program holds (every claim
// refused), which each search tries and so shows when one was made. The init
// takes one silent controller, the library leaves it for the other after 2 s;
// that one, silent too, is kept: the first, found silent, is not taken back,
// even once it streams, while the held third is tried again and again.
TEST_F(TwoControllers, TwoSilentControllersAreNotSwappedBack) {
  const std::size_t held = vc_.add_controller();
  vc_.refuse_claim(EBUSY, -1, held);
  vc_.silence(0);
  vc_.silence(1);
  ASSERT_EQ(chuni_io_jvs_init(), S_OK_RESULT);
  const std::size_t taken = claims_accepted(vc_, 0) == 1 ? 0 : 1;
  const std::size_t next = 1 - taken;
  ASSERT_EQ(claims_accepted(vc_, taken), 1u);
  ASSERT_EQ(claims_accepted(vc_, next), 0u);

  ASSERT_TRUE(eventually([] { return written_at(SWITCHED).size() == 1; }));
  EXPECT_EQ(Records::instance().starting_with(SWITCHED),
            std::vector<std::string>{switched(vc_.port(taken), vc_.port(next))});
  ASSERT_EQ(claims_accepted(vc_, next), 1u);
  // The search of that switch is over once its record is written.
  const std::size_t tries = claims_refused(vc_, held);
  vc_.stream_reports(report_of(taken), 1ms, taken);

  // Two more searches, each after 2 s of silence from the one now held: the
  // first of them is over once the second has begun.
  ASSERT_TRUE(eventually([&] { return claims_refused(vc_, held) >= tries + 2; }));
  EXPECT_EQ(claims_accepted(vc_, taken), 1u);
  EXPECT_EQ(handles_of(vc_, next, Op::Close), std::vector<int>{});
  EXPECT_EQ(written_at(SWITCHED).size(), 1u);
  EXPECT_EQ(block_bytes(), Bytes(11, 0));
}

// After the switch the live one is unplugged: the silent one, the only one
// listed, is taken back by the reconnect. Once the live one is back, the
// silent one is left for it again after 2 s.
TEST_F(TwoControllers, ASilentControllerAloneIsTakenBackAndLeftAgain) {
  vc_.silence(first_);
  ASSERT_EQ(chuni_io_jvs_init(), S_OK_RESULT);
  ASSERT_EQ(controller_ports(io_context().session.usb_context()).front(), vc_.port(first_));
  ASSERT_TRUE(eventually([&] { return block_bytes() == report_of(other_); }));
  ASSERT_EQ(written_at(SWITCHED).size(), 1u);

  vc_.unplug(other_);
  ASSERT_TRUE(eventually([] { return Records::instance().count(RECONNECTED) == 1; }));
  EXPECT_EQ(claims_accepted(vc_, first_), 2u);
  EXPECT_EQ(block_bytes(), Bytes(11, 0));

  vc_.plug(other_);
  ASSERT_TRUE(eventually([] { return written_at(SWITCHED).size() == 2; }));
  EXPECT_TRUE(eventually([&] { return block_bytes() == report_of(other_); }));
  EXPECT_EQ(claims_accepted(vc_, other_), 2u);
  EXPECT_EQ(Records::instance().starting_with(SWITCHED),
            std::vector<std::string>(2, switched(vc_.port(first_), vc_.port(other_))));
}

INSTANTIATE_TEST_SUITE_P(FirstOne, HubReset, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("HeldAgain") : std::string("Free");
                         });

}  // namespace

namespace {

// A silent controller alone is kept however long it is silent: its reads time
// out and are recorded as ever, nothing else is, and once it streams its
// reports are read on the handle the init opened.
TEST(OneSilentController, IsKeptAndReadOnceItSends) {
  testkit::TempDirectory temp;
  testkit::attach_collecting_records(temp.path(), "info");
  VirtualController vc;
  const auto before_init = Records::Clock::now();
  ASSERT_EQ(chuni_io_jvs_init(), S_OK_RESULT);
  // A timeout recorded well after 2 s of silence: the thread went on reading
  // past the point where a switch would be looked for.
  ASSERT_TRUE(eventually([&] {
    const std::vector<Records::Clock::time_point> timeouts = written_at(testkit::READ_TIMEOUT_RECORD);
    return !timeouts.empty() && timeouts.back() - before_init >= 4s;
  }));
  vc.stream_reports(report_of(1), 1ms);
  EXPECT_TRUE(eventually([] { return block_bytes() == report_of(1); }));
  EXPECT_EQ(handles_of(vc, 0, Op::Open), std::vector<int>{1});
  EXPECT_EQ(handles_of(vc, 0, Op::Close), std::vector<int>{});
  EXPECT_EQ(claims_accepted(vc, 0), 1u);
  const std::vector<std::string> others = testkit::without_read_timeouts(Records::instance().all());
  EXPECT_EQ(others, std::vector<std::string>{"INFO lumenport -> Input thread started"});
}

}  // namespace

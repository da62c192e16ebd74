// A host whose standard output (or standard error) is a pipe that it never reads:
// the library's records, and libusb's messages, must neither freeze the input
// thread nor the host's calls, and once the pipe is read again the records come
// out whole, in order, with one record that counts those that found no room.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "exports.hpp"
#include "log/unread_pipe.hpp"
#include "shared_input.hpp"
#include "test_support.hpp"
#include "usb_support.hpp"
#include "virtual_controller.hpp"

namespace {

using namespace lumenport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using testkit::eventually;
using log::test_streams::UnreadPipe;
using log::test_streams::Which;

constexpr char RECORD_START[] = "ERROR lumenport -> ";
constexpr char INIT_FAILED[] = "Could not initialize controller: ";
constexpr char TIMEOUT_RECORD[] = "Failed to read data from controller: Timeout";
constexpr char DROPPED_START[] = "Dropped ";
constexpr char DROPPED_END[] = " log records: the log output was not taking them";

// The non-empty lines of `text`.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t feed; (feed = text.find('\n', start)) != std::string::npos; start = feed + 1) {
    if (feed > start) out.push_back(text.substr(start, feed - start));
  }
  return out;
}

std::uint8_t polled_buttons() {
  std::uint8_t buttons = 0xEE, sensors = 0xEE;
  chuni_io_jvs_poll(&buttons, &sensors);
  return buttons;
}

TEST(BlockedOutput, AnUnreadPipeFreezesNeitherTheInputThreadNorHostCalls) {
  testkit::TempDirectory temp;
  virtual_controller::VirtualController controller;  // before the library's libusb_init
  testkit::set_temporary_directory(temp.path());
  unsetenv("LUMENPORT_LOG");

  // Test and service held in the report the controller sent last.
  const Bytes pressed{0, 0, 0, 0x0C, 0, 0, 0, 0, 0, 0, 0};
  const Bytes released(11, 0);
  // Full before the library writes anything.
  UnreadPipe pipe;
  const std::size_t filled = pipe.fill();
  on_process_attach();
  ASSERT_EQ(chuni_io_jvs_init(), S_OK_RESULT);
  ASSERT_EQ(chuni_io_led_init(), S_OK_RESULT);
  controller.queue_report(pressed);
  ASSERT_TRUE(eventually([] { return polled_buttons() == 0x03; }));

  // Silent now: the input thread logs a Timeout about every 20 ms. The host calls
  // log too (a second chuni_io_jvs_init fails with a record), far more than the
  // pipe and the queue can hold.
  controller.silence();
  const Bytes colours(93, 0x40);
  auto host_calls = std::async(std::launch::async, [&] {
    for (int i = 0; i < 200; ++i) {
      (void)chuni_io_jvs_init();
      chuni_io_slider_set_leds(colours.data());
    }
  });
  // Nothing is asserted while the pipe is unread: a failure's message would go to
  // standard output and block the test itself.
  const bool host_returned = host_calls.wait_for(20s) == std::future_status::ready;
  std::this_thread::sleep_for(200ms);  // a few Timeout records more

  // The controller streams again: the poll follows it although nobody has read a
  // byte of the output yet.
  controller.stream_reports(released, 1ms);
  const auto streamed = Clock::now();
  const bool followed = eventually([] { return polled_buttons() == 0x00; }, 20000ms);
  const auto follow_us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - streamed).count();
  auto led_call = std::async(std::launch::async, [&] { chuni_io_slider_set_leds(colours.data()); });
  const bool led_returned = led_call.wait_for(20s) == std::future_status::ready;

  // Once the pipe is read, the records that had room come out whole, then one
  // record for those that had none.
  const std::string filler = pipe.take(filled);
  pipe.read();
  EXPECT_EQ(filler, std::string(filled, '#'));
  EXPECT_TRUE(host_returned) << "a host call is stuck behind the unread output";
  EXPECT_TRUE(followed) << "the poll still shows the report from before the output blocked";
  EXPECT_TRUE(led_returned) << "chuni_io_slider_set_leds is stuck behind the unread output";
  std::fprintf(stderr, "the poll followed the stream after %lld us\n", static_cast<long long>(follow_us));
  const auto dropped_record = [&] {
    for (const std::string& line : lines_of(pipe.text())) {
      if (line.find(DROPPED_START) != std::string::npos) return line;
    }
    return std::string();
  };
  EXPECT_TRUE(eventually([&] { return !dropped_record().empty(); }, 20000ms));
  host_calls.wait();
  led_call.wait();

  std::size_t timeouts = 0, init_failures = 0, dropped_lines = 0;
  unsigned long long dropped = 0;
  for (const std::string& line : lines_of(pipe.text())) {
    ASSERT_EQ(line.rfind(RECORD_START, 0), 0u) << line;
    const std::string message = line.substr(sizeof RECORD_START - 1);
    if (message == TIMEOUT_RECORD) {
      ++timeouts;
    } else if (message.rfind(INIT_FAILED, 0) == 0) {
      ++init_failures;
    } else {
      ASSERT_EQ(message.rfind(DROPPED_START, 0), 0u) << line;
      // Records may be lost in more than one stretch while the writer catches up,
      // each stretch with a record of its own.
      const std::string count = message.substr(sizeof DROPPED_START - 1);
      const unsigned long long lost = std::strtoull(count.c_str(), nullptr, 10);
      EXPECT_EQ(message, DROPPED_START + std::to_string(lost) + DROPPED_END);
      dropped += lost;
      ++dropped_lines;
    }
  }
  std::fprintf(stderr, "written: %zu Timeout and %zu init records; dropped: %llu\n", timeouts, init_failures,
               dropped);
  EXPECT_GE(dropped_lines, 1u);
  EXPECT_GT(dropped, 0ull);
  EXPECT_GT(timeouts + init_failures, 0u);
  // The 200 failed inits and the Timeouts before the stream: each one either
  // written or counted.
  EXPECT_GE(init_failures + timeouts + dropped, 200u);
  pipe.restore();
}

// libusb at its most talkative (LIBUSB_DEBUG=4) while standard error is a pipe
// that nobody reads: its messages go through the library's logger, so
// chuni_io_jvs_init returns and the input follows the controller. They reach
// standard output as records of the target "libusb", one line each, when
// LUMENPORT_LOG asks for that target's debug records, and not otherwise; standard
// error gets none of them.
struct UsbDebugCase {
  const char* filter;  // LUMENPORT_LOG, or null for none
  bool debug_records;  // whether libusb's debug messages are written
};

void PrintTo(const UsbDebugCase& param, std::ostream* out) {
  *out << "LUMENPORT_LOG=" << (param.filter != nullptr ? param.filter : "(unset)");
}

constexpr std::pair<const char*, const char*> LIBUSB_LEVELS[] = {
    {"error", "ERROR"}, {"warning", "WARN"}, {"info", "INFO"}, {"debug", "DEBUG"}};

class UsbDebugging : public testing::TestWithParam<UsbDebugCase> {};

TEST_P(UsbDebugging, AnUnreadStandardErrorHoldsNothingUp) {
  const UsbDebugCase& param = GetParam();
  testkit::TempDirectory temp;
  virtual_controller::VirtualController controller;  // before the library's libusb_init
  testkit::set_temporary_directory(temp.path());
  if (param.filter != nullptr) {
    setenv("LUMENPORT_LOG", param.filter, 1);
  } else {
    unsetenv("LUMENPORT_LOG");
  }
  setenv("LIBUSB_DEBUG", "4", 1);

  const Bytes pressed{0, 0, 0, 0x0C, 0, 0, 0, 0, 0, 0, 0};
  UnreadPipe error(Which::Error);
  error.fill();
  UnreadPipe output(Which::Output);
  output.read();
  on_process_attach();
  auto init = std::async(std::launch::async, [] { return chuni_io_jvs_init(); });
  // Nothing is asserted while standard error is unread (see above).
  const bool init_returned = init.wait_for(20s) == std::future_status::ready;
  if (!init_returned) error.read();  // lets a thread stuck on it go on
  const HResult init_result = init.get();
  controller.queue_report(pressed);
  const bool followed = eventually([] { return polled_buttons() == 0x03; });
  std::this_thread::sleep_for(100ms);  // the input thread's transfers, logged by libusb
  error.read();
  const auto written = [&] { return output.text().find("DEBUG libusb -> ") != std::string::npos; };
  const bool debug_written = eventually(written, param.debug_records ? 20000ms : 500ms);
  unsetenv("LIBUSB_DEBUG");
  error.restore();
  output.restore();
  const std::string text = output.text();

  EXPECT_TRUE(init_returned) << "chuni_io_jvs_init is stuck behind the unread standard error";
  EXPECT_EQ(init_result, S_OK_RESULT);
  EXPECT_TRUE(followed) << "the poll does not follow the controller";
  EXPECT_EQ(error.text().find("libusb"), std::string::npos) << "libusb wrote to standard error";
  EXPECT_EQ(debug_written, param.debug_records) << text;
  EXPECT_EQ(text.find("\n\n"), std::string::npos) << "a message kept its own line feed";
  std::size_t libusb_lines = 0;
  std::size_t start = 0;
  for (std::size_t feed; (feed = text.find('\n', start)) != std::string::npos; start = feed + 1) {
    const std::string line = text.substr(start, feed - start);
    if (line.find(" libusb -> ") == std::string::npos) continue;
    ++libusb_lines;
    // libusb's level as the record's: "... libusb: warning [function] ..." is a
    // WARN record; its debug header's lines are DEBUG ones.
    const std::string level = line.substr(0, line.find(' '));
    std::string expected = "DEBUG";
    for (const auto& [word, record] : LIBUSB_LEVELS) {
      if (line.find(std::string("libusb: ") + word + " [") != std::string::npos) expected = record;
    }
    EXPECT_EQ(level, expected) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
  if (param.debug_records) {
    EXPECT_GT(libusb_lines, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Filters, UsbDebugging,
                         testing::Values(UsbDebugCase{"libusb=debug", true}, UsbDebugCase{"info", false},
                                         UsbDebugCase{nullptr, false}),
                         [](const testing::TestParamInfo<UsbDebugCase>& info) {
                           return std::string(info.param.filter == nullptr ? "unset"
                                              : info.param.debug_records ? "libusb_debug"
                                                                         : "info");
                         });

}  // namespace

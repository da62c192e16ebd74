// The priority of the library's threads with the controller streaming: the input
// thread asks once, on itself, and gets the raise the system grants, and so does
// the slider thread; every other thread of the process (the log writer, which the
// input thread's first record starts, libusb's and the emulator's, the test's
// own) keeps the scheduling it started with, whether the raise is the real-time
// policy or, where that is refused, a lower nice value. The platform seam's
// hooks tag the library's threads (thread_priority_probe.hpp).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "exports.hpp"
#include "report_signal.hpp"
#include "test_support.hpp"
#include "thread_priority_probe.hpp"
#include "usb_support.hpp"
#include "virtual_controller.hpp"

namespace {

using namespace lumenport;
using namespace std::chrono_literals;
using lumenport::testkit::eventually;
namespace priority = lumenport::testkit::priority;
using Bytes = std::vector<std::uint8_t>;

}  // namespace

namespace {

// Before the library starts a thread.
[[maybe_unused]] const bool hooks_installed = (platform::seam::install(&priority::HOOKS), true);

std::vector<pid_t> threads_of_process() {
  std::vector<pid_t> threads;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    threads.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
  }
  return threads;
}

// The raise the system grants, and the same where it refuses the real-time
// policy (a seccomp filter of the test's).
class ThreadPriority : public ::testing::TestWithParam<bool> {};

TEST_P(ThreadPriority, OnlyTheInputAndSliderThreadsAreRaised) {
  const priority::Scheduling normal = priority::scheduling_here();
  if (GetParam()) {
    ASSERT_TRUE(priority::refuse_real_time());
  }
  const priority::Scheduling raised = priority::expected_raise();
  if (raised == normal) GTEST_SKIP() << "this process may not raise a thread";
  if (GetParam()) {
    ASSERT_EQ(raised.policy, SCHED_OTHER) << "the real-time raise was not refused";
  }
  priority::reach_system = true;

  testkit::TempDirectory temp;
  testkit::set_temporary_directory(temp.path());
  // Info, so that the input thread's start record brings up the log writer.
  setenv("LUMENPORT_LOG", "info", 1);
  on_process_attach();
  virtual_controller::VirtualController controller;
  controller.stream_reports(Bytes(11, 0), 1ms);
  ASSERT_EQ(chuni_io_jvs_init(), S_OK_RESULT);
  const std::uint32_t landed = report_signal.landed();
  ASSERT_TRUE(eventually([&] { return report_signal.landed() - landed >= 20; })) << "no reports landed";
  chuni_io_slider_start(testkit::on_slider);
  const long calls = testkit::slider_view.calls.load();
  ASSERT_TRUE(eventually([&] { return testkit::slider_view.calls.load() - calls >= 20; })) << "no callbacks";
  log::flush();

  EXPECT_EQ(priority::asks[priority::InputThread].load(), 1);
  EXPECT_EQ(priority::asks[priority::SliderThread].load(), 1);
  EXPECT_EQ(priority::asks[priority::WriterThread].load(), 0);
  EXPECT_EQ(priority::asks[priority::HostThread].load(), 0);
  const pid_t input = priority::latest_thread[priority::InputThread].load(),
              slider = priority::latest_thread[priority::SliderThread].load(),
              writer = priority::latest_thread[priority::WriterThread].load();
  ASSERT_NE(input, 0);
  ASSERT_NE(slider, 0);
  ASSERT_NE(writer, 0) << "the log writer did not start";
  EXPECT_EQ(priority::scheduling_of(input), raised);
  EXPECT_EQ(priority::scheduling_of(slider), raised);
  int others = 0;
  for (const pid_t thread : threads_of_process()) {
    if (thread == input || thread == slider) continue;
    SCOPED_TRACE("thread " + std::to_string(thread));
    EXPECT_EQ(priority::scheduling_of(thread), normal);
    ++others;
  }
  // The test's own, the emulator's and the log writer at least.
  EXPECT_GE(others, 3);
  chuni_io_slider_stop();
}

INSTANTIATE_TEST_SUITE_P(Raise, ThreadPriority, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "RealTimeRefused" : "AsGranted");
                         });

}  // namespace

// The input thread against the emulated controller: what lands in the shared
// block, what chuni_io_jvs_poll makes of it, and the records and pacing of
// failed reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "usb_support.hpp"
#include "backends/zidozuze_v1.hpp"
#include "exports.hpp"
#include "io_context.hpp"
#include "platform.hpp"
#include "shared_input.hpp"
#include "test_support.hpp"
#include "virtual_controller.hpp"

namespace {

using namespace lumenport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr char READ_FAILED[] = "ERROR lumenport -> Failed to read data from controller: ";

using lumenport::testkit::Records;

using lumenport::testkit::eventually;

using lumenport::testkit::published_block;

Bytes block_bytes(std::size_t count) {
  const std::uint8_t* block = published_block();
  Bytes bytes;
  if (block == nullptr) return bytes;
  for (std::size_t i = 0; i < count; ++i) bytes.push_back(shared_block::load_byte(block + i));
  return bytes;
}

bool block_starts_with(const Bytes& expected) { return block_bytes(expected.size()) == expected; }

std::string hex(const Bytes& bytes) {
  std::string out;
  char piece[4];
  for (std::uint8_t byte : bytes) {
    std::snprintf(piece, sizeof piece, "%02X ", byte);
    out += piece;
  }
  return out;
}

double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// CPU seconds a thread of this process has used, by its thread id: the kernel's
// per-thread CPU clock for a tid, as glibc builds it for pthread_getcpuclockid.
double thread_cpu_seconds(pid_t tid) {
  const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid)) << 3) | 6;
  timespec now{};
  if (clock_gettime(clock, &now) != 0) return 0.0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::map<pid_t, double> all_thread_cpu_seconds() {
  std::map<pid_t, double> result;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    result[tid] = thread_cpu_seconds(tid);
  }
  return result;
}

// The emulated controller must exist before the library's first libusb_init, which
// chuni_io_jvs_init does. The temporary directory is pointed at a fresh folder only
// once the emulator has made its testbed, so the shared block starts afresh.
class InputThread : public ::testing::Test {
 protected:
  InputThread() {
    testkit::set_temporary_directory(temp_.path());
    platform::set_debug_output_hook(&Records::collect, nullptr);
    for (const auto& [tid, cpu] : all_thread_cpu_seconds()) threads_before_library_.insert(tid);
  }

  // Installs the logger with LUMENPORT_LOG as given (null: unset) and opens the
  // controller, which starts the input thread.
  void start(const char* filter = nullptr) {
    if (filter != nullptr) {
      setenv("LUMENPORT_LOG", filter, 1);
    } else {
      unsetenv("LUMENPORT_LOG");
    }
    on_process_attach();
    ASSERT_EQ(chuni_io_jvs_init(), S_OK_RESULT);
    ASSERT_NE(published_block(), nullptr);
  }

  // Queues `report` and waits until its bytes stand at the start of the block.
  void deliver(const Bytes& report) {
    controller_.queue_report(report);
    ASSERT_TRUE(eventually([&] { return block_starts_with(report); }))
        << "block holds " << hex(block_bytes(report.size())) << ", expected " << hex(report);
  }

  // The start-up records on standard output, counted once a report has shown the
  // thread runs.
  std::size_t started_records(const char* filter) {
    testkit::CapturedOutput output;
    start(filter);
    deliver(Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B});
    std::this_thread::sleep_for(50ms);
    const auto lines = output.lines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "INFO lumenport -> Input thread started"));
  }

  testkit::TempDirectory temp_;
  virtual_controller::VirtualController controller_;
  // The test's own threads and the emulator's: any thread started later is the
  // library's (the input thread, the log writer) or libusb's.
  std::set<pid_t> threads_before_library_;
};

TEST_F(InputThread, ReportsLandInTheBlockAndPollDecodesThem) {
  start();
  struct Case {
    std::uint8_t byte3, byte4;
    std::uint8_t buttons, sensors;
  };
  // Host buttons: test in bit 0 (report byte 3 bit 3), service in bit 1 (bit 2).
  // Host sensors: report flag a (byte 3 bits 4-7, byte 4 bits 0-1) in bit a XOR 1.
  const Case cases[] = {
      {0x0C, 0x00, 0x03, 0x00},
      {0x08, 0x00, 0x01, 0x00},
      {0x04, 0x00, 0x02, 0x00},
      {0xF0, 0x03, 0x00, 0x3F},
      {0x10, 0x00, 0x00, 0x02},
      {0x20, 0x00, 0x00, 0x01},
      {0x40, 0x00, 0x00, 0x08},
      {0x80, 0x00, 0x00, 0x04},
      {0x00, 0x01, 0x00, 0x20},
      {0x00, 0x02, 0x00, 0x10},
      {0x03, 0xFC, 0x00, 0x00},  // unused bits of byte 3 and slider bits of byte 4
      {0xFF, 0xFF, 0x03, 0x3F},
      {0x00, 0x00, 0x00, 0x00},
  };
  std::uint8_t sequence = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "byte3 " << int(c.byte3) << " byte4 " << int(c.byte4));
    ++sequence;
    // Byte 0 numbers the report so that each one differs from the last.
    const Bytes report{sequence, 0xA1, 0xA2, c.byte3, c.byte4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, sequence};
    deliver(report);
    std::uint8_t buttons = 0xEE, sensors = 0xEE;
    chuni_io_jvs_poll(&buttons, &sensors);
    EXPECT_EQ(buttons, c.buttons);
    EXPECT_EQ(sensors, c.sensors);
  }
  EXPECT_EQ(controller_.reports_delivered(), std::size(cases));
}

TEST_F(InputThread, AShortReportChangesOnlyItsOwnBytes) {
  start();
  const Bytes full{0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B};
  deliver(full);
  const Bytes short_report{0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  deliver(short_report);
  const Bytes expected{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B};
  EXPECT_EQ(block_bytes(expected.size()), expected);

  // An empty report (a zero-length completion) is a successful read that changes nothing.
  const std::size_t delivered = controller_.reports_delivered();
  controller_.queue_report(Bytes{});
  ASSERT_TRUE(eventually([&] { return controller_.reports_delivered() > delivered; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(block_bytes(expected.size()), expected);
}

TEST_F(InputThread, AnnouncesItsStartAtInfoLevel) { EXPECT_EQ(started_records("info"), 1u); }

TEST_F(InputThread, StaysQuietAboutItsStartByDefault) { EXPECT_EQ(started_records(nullptr), 0u); }

TEST_F(InputThread, AStreamingControllerGivesNoFailedReads) {
  const Bytes report{0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B};
  controller_.stream_reports(report, 1ms);
  start();
  ASSERT_TRUE(eventually([&] { return block_starts_with(report); }));

  const auto from = Clock::now();
  const std::size_t delivered = controller_.reports_delivered();
  constexpr std::size_t READS = 1000;
  ASSERT_TRUE(eventually([&] { return controller_.reports_delivered() >= delivered + READS; }))
      << "the thread stopped reading a streaming controller";
  const auto to = Clock::now();
  // A loaded machine can keep the emulator from answering within a read period
  // now and then, which times that read out (a few in a hundred with four busy
  // threads on each of two cores). A read that fails a report fails with another
  // error; one that gives up before a report can come times out about every other
  // time.
  std::size_t timeouts = 0;
  for (const std::string& line : Records::instance().since(from, to)) {
    if (line == std::string(READ_FAILED) + "Timeout") {
      ++timeouts;
    } else {
      EXPECT_EQ(line.rfind(READ_FAILED, 0), std::string::npos) << line;
    }
  }
  std::printf("streaming controller: %zu Timeout records in %zu reads\n", timeouts, READS);
  EXPECT_LE(timeouts, READS / 4);
}

// However slow the machine, a silent controller's Timeout records keep coming,
// and each read waits its whole period before it fails. Reads follow one another,
// so the k-th record of the test cannot have come sooner than k read periods
// after the start, however late the log's writer passes it on: a load only makes
// each one later.
TEST_F(InputThread, ASilentControllerTimesOutAboutEveryReadPeriod) {
  const auto started = Clock::now();
  start();
  const Bytes report{0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B};
  deliver(report);

  const auto from = Clock::now();
  const std::string timeout = std::string(READ_FAILED) + "Timeout";
  constexpr std::size_t WANTED = 12;
  ASSERT_TRUE(eventually([&] { return Records::instance().since(from).size() >= WANTED; }))
      << "the thread stopped reading, or stopped recording its failed reads";
  std::vector<Clock::duration> after_start;
  {
    Records& records = Records::instance();
    std::lock_guard<std::mutex> guard(records.lock);
    for (const Records::Entry& entry : records.entries) {
      if (entry.at < started) continue;
      EXPECT_EQ(entry.line, timeout);
      after_start.push_back(entry.at - started);
    }
  }
  ASSERT_GE(after_start.size(), WANTED);
  // A read period is 20 ms; libusb's timer may end one a little early, so 15 ms
  // is counted.
  const auto period = std::chrono::milliseconds(zidozuze_v1::USB_TIMEOUT_MS - 5);
  for (std::size_t k = 0; k < after_start.size(); ++k) {
    EXPECT_GE(after_start[k], static_cast<long>(k + 1) * period)
        << "record " << k + 1 << " came "
        << std::chrono::duration_cast<std::chrono::milliseconds>(after_start[k]).count()
        << " ms after the start: failed reads faster than one a read period";
  }
  std::printf("silent controller: %zu Timeout records, the last %lld ms after the start\n", after_start.size(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(after_start.back()).count()));
  EXPECT_EQ(block_bytes(report.size()), report);
}

// An unplugged controller is let go after one failed read: the thread then only
// looks for it twice a second, which costs next to nothing and writes no record,
// however long it stays away. It is still looking at the end.
TEST_F(InputThread, AControllerThatNeverComesBackLeavesTheThreadIdleAndQuiet) {
  start();
  const Bytes report{0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B};
  deliver(report);
  controller_.unplug();
  const std::string disconnected = "ERROR lumenport -> Lost connection to controller: waiting for it to come back";
  ASSERT_TRUE(eventually([&] { return Records::instance().count(disconnected) == 1; }));
  // The controller is silent after its report: reads may time out until the unplug.
  const std::vector<std::string> records = testkit::without_read_timeouts(Records::instance().all());
  EXPECT_EQ(records, (std::vector<std::string>{std::string(READ_FAILED) + "NoDevice", disconnected}));
  EXPECT_EQ(block_bytes(report.size()), Bytes(report.size(), 0));
  std::this_thread::sleep_for(100ms);

  const auto threads_before = all_thread_cpu_seconds();
  const double cpu_before = process_cpu_seconds();
  const auto from = Clock::now();
  std::this_thread::sleep_for(2s);
  const auto to = Clock::now();
  const double cpu_seconds = process_cpu_seconds() - cpu_before;
  const auto threads_after = all_thread_cpu_seconds();
  const double window = std::chrono::duration<double>(to - from).count();

  double library = 0, others = 0;
  for (const auto& [tid, after] : threads_after) {
    auto found = threads_before.find(tid);
    const double used = (after - (found != threads_before.end() ? found->second : 0.0)) / window;
    (threads_before_library_.count(tid) != 0 ? others : library) += used;
  }
  std::printf("controller away, CPU per second: library and libusb threads %.3f ms, the rest (emulator, test) %.3f ms, "
              "whole process %.3f ms\n",
              1000.0 * library, 1000.0 * others, 1000.0 * cpu_seconds / window);
  RecordProperty("away_library_cpu_ms_per_second", std::to_string(1000.0 * library));
  RecordProperty("away_process_cpu_ms_per_second", std::to_string(1000.0 * cpu_seconds / window));
  // Retried reads cost some 6 ms a second and a spinning thread a whole second;
  // two looks a second in libusb's device list stay well below one millisecond.
  EXPECT_LT(library, 0.002);
  EXPECT_EQ(Records::instance().since(from, to), std::vector<std::string>{});
  EXPECT_EQ(block_bytes(report.size()), Bytes(report.size(), 0));

  controller_.queue_report(report);
  controller_.plug();
  EXPECT_TRUE(eventually([&] { return block_starts_with(report); }));
}

TEST_F(InputThread, WithoutABlockItEndsAfterOneRecord) {
  // A regular file where the temporary directory should be: the facility's folder
  // cannot be made in it, whoever runs the test.
  const std::string not_a_folder = testkit::join_path(temp_.path(), "not-a-folder");
  testkit::write_file(not_a_folder, "x");
  testkit::set_temporary_directory(not_a_folder);
  controller_.queue_report({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B});

  unsetenv("LUMENPORT_LOG");
  on_process_attach();
  EXPECT_EQ(chuni_io_jvs_init(), E_FAIL_RESULT);

  const std::string reason =
      "\"Failed to create/open shared memory eedf4e6813980e83cb281e79dbefc55e: "
      "An unexpected OS error occurred, os error 20\"";
  const std::string thread_record =
      "ERROR lumenport -> Could not obtain shared memory for controller input: " + reason;
  const std::string init_record = "ERROR lumenport -> Could not acquire shared memory: " + reason;
  ASSERT_TRUE(eventually([&] { return Records::instance().count(thread_record) > 0; }));
  EXPECT_FALSE(controller_.wait_for_pending_read(200ms));

  auto lines = Records::instance().since(Clock::time_point::min());
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> expected{thread_record, init_record};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(controller_.reports_delivered(), 0u);
  EXPECT_TRUE(io_context().session.linked());
  EXPECT_EQ(io_context().session.shared_input(), nullptr);
}

TEST_F(InputThread, ABlockLeftByAnEarlierRunIsUsedAsItStands) {
  const std::string folder = testkit::join_path(temp_.path(), "lumenport-shmem");
  std::filesystem::create_directory(folder);
  // Test and service pressed; report flags 0, 2 and 4, which the host sees as bits 1, 3 and 5.
  const Bytes left{0x61, 0x62, 0x63, 0x5C, 0x01, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B};
  testkit::write_file(testkit::join_path(folder, shared_block::SHARED_INPUT_ID), std::string(left.begin(), left.end()));

  start();
  ASSERT_TRUE(controller_.wait_for_pending_read(1000ms));  // the thread has its mapping and reads
  EXPECT_EQ(block_bytes(left.size()), left);
  std::uint8_t buttons = 0, sensors = 0;
  chuni_io_jvs_poll(&buttons, &sensors);
  EXPECT_EQ(buttons, 0x03);
  EXPECT_EQ(sensors, 0x2A);

  // The thread writes into that same block.
  deliver({0x71, 0x72, 0x73, 0x00, 0x00, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B});
  chuni_io_jvs_poll(&buttons, &sensors);
  EXPECT_EQ(buttons, 0x00);
  EXPECT_EQ(sensors, 0x00);
}

}  // namespace

// The slider thread against the emulated controller streaming reports: the cells
// it hands the host's callback, and that a stop ends the calls. How often it calls
// is entry_points_test.cpp's, and the floor and credit with reports coming are
// slider_pacing_test.cpp's.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "backends/zidozuze_v1_report.hpp"
#include "exports.hpp"
#include "io_context.hpp"
#include "test_support.hpp"
#include "virtual_controller.hpp"

namespace {

using namespace lumenport;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Cells = std::array<std::uint8_t, 32>;

// What the callback saw. A plain function pointer is all the host can pass, hence
// the global.
struct Calls {
  std::mutex lock;
  Cells last{};
  std::atomic<std::size_t> count{0};
  std::atomic<bool> inside{false};
  // How long each call lasts beyond its bookkeeping.
  std::atomic<int> delay_us{0};
};
Calls calls;

void on_slider(const std::uint8_t* state) {
  calls.inside.store(true);
  calls.count.fetch_add(1);
  {
    std::lock_guard<std::mutex> guard(calls.lock);
    std::copy(state, state + 32, calls.last.begin());
  }
  if (int delay = calls.delay_us.load(); delay > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay));
  calls.inside.store(false);
}

Cells last_cells() {
  std::lock_guard<std::mutex> guard(calls.lock);
  return calls.last;
}

using lumenport::testkit::eventually;

class Slider : public ::testing::Test {
 protected:
  Slider() {
    testkit::set_temporary_directory(temp_.path());
    unsetenv("LUMENPORT_LOG");
    on_process_attach();
    controller_.stream_reports(Bytes(11, 0), 1ms);
    EXPECT_EQ(chuni_io_jvs_init(), S_OK_RESULT);
  }

  testkit::TempDirectory temp_;
  virtual_controller::VirtualController controller_;
};

TEST_F(Slider, TheCallbackGetsTheCellsOfTheLatestReport) {
  chuni_io_slider_start(on_slider);
  ASSERT_TRUE(eventually([] { return calls.count.load() > 0; }));
  EXPECT_EQ(last_cells(), Cells{});

  struct Case {
    std::uint32_t bit;
    std::uint32_t cell;  // (31 - bit) XOR 1: pairs in reverse order, each pair in its own order
  };
  // The first and last bits of the stream, and both sides of each byte boundary.
  const Case cases[] = {{0, 30}, {1, 31}, {5, 27}, {6, 24}, {13, 19}, {14, 16}, {21, 11},
                        {22, 8}, {29, 3}, {30, 0}, {31, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "slider bit " << c.bit);
    const std::size_t offset = zidozuze_v1::slider_bit_offset(c.bit);
    controller_.set_stream_byte(offset, static_cast<std::uint8_t>(1u << zidozuze_v1::slider_bit_shift(c.bit)));
    Cells expected{};
    expected[c.cell] = 255;
    EXPECT_TRUE(eventually([&] { return last_cells() == expected; }))
        << "cells never became those of slider bit " << c.bit;
    controller_.set_stream_byte(offset, 0);
    EXPECT_TRUE(eventually([] { return last_cells() == Cells{}; }));
  }

  // Every slider bit at once, with the buttons and sensors around them set as well.
  for (std::size_t offset = 3; offset < 11; ++offset) controller_.set_stream_byte(offset, 0xFF);
  Cells all;
  all.fill(255);
  EXPECT_TRUE(eventually([&] { return last_cells() == all; }));
  chuni_io_slider_stop();
}

TEST_F(Slider, NoCallAfterStopReturns) {
  // A slow callback makes many of the stops land in the middle of a call, which
  // the stop has to wait out. Each round starts afresh after the previous stop.
  calls.delay_us.store(500);
  constexpr int ROUNDS = 20;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    const std::size_t before = calls.count.load();
    chuni_io_slider_start(on_slider);
    ASSERT_TRUE(eventually([&] { return calls.count.load() >= before + 3; }));
    chuni_io_slider_stop();
    EXPECT_FALSE(calls.inside.load()) << "a call was still running when the stop returned";
    const std::size_t stopped_at = calls.count.load();
    std::this_thread::sleep_for(round + 1 == ROUNDS ? 50ms : 5ms);
    EXPECT_EQ(calls.count.load(), stopped_at);
    EXPECT_FALSE(io_context().slider.holds_thread());
  }
}

}  // namespace

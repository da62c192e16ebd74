// Proves the emulated controller against raw system libusb. Each test case runs in its own
// process (see lumenport_add_usb_gtest), so every case gets a fresh libusb and testbed.
#include "virtual_controller.hpp"

#include <gtest/gtest.h>
#include <libusb.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using lumenport::virtual_controller::VirtualController;
using namespace std::chrono_literals;
using Bytes = VirtualController::Bytes;
using Op = VirtualController::Op;

// Five seconds, in milliseconds. libusb takes 0 as an endless wait; with this limit, a transfer
// that nobody answers fails its test and does not hang it.
constexpr unsigned NO_TIMEOUT = 5000;

// The testbed must exist before libusb_init, hence the order of the members.
class Usb : public ::testing::Test {
 protected:
  explicit Usb(VirtualController::Options options = {}) : vc(options) { EXPECT_EQ(libusb_init(&ctx), 0); }
  // Handles go before their context, and both go before `vc`, which as a member is destroyed only
  // after this body. The emulated device is thus still there while libusb lets go of it.
  ~Usb() override {
    for (auto* h : handles) libusb_close(h);
    libusb_exit(ctx);
  }

  // Each handle opened here is remembered, so the destructor closes what a test leaves open.
  // Returns null when libusb finds no device with these ids or cannot open it.
  libusb_device_handle* open() {
    auto* h = libusb_open_device_with_vid_pid(ctx, VirtualController::VENDOR_ID, VirtualController::PRODUCT_ID);
    if (h) handles.push_back(h);
    return h;
  }

  // Opened, configuration 1 set, interface 0 claimed.
  libusb_device_handle* open_claimed() {
    auto* h = open();
    if (!h) return nullptr;
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value. A failure is
    // recorded and the test goes on with the handle.
    EXPECT_EQ(libusb_set_configuration(h, 1), 0);
    EXPECT_EQ(libusb_claim_interface(h, 0), 0);
    return h;
  }

  // Forgets the handle first; otherwise the destructor would close it a second time.
  void close(libusb_device_handle* h) {
    std::erase(handles, h);
    libusb_close(h);
  }

  // (libusb result, bytes)
  std::pair<int, Bytes> read(libusb_device_handle* h, int length = 64, unsigned timeout_ms = NO_TIMEOUT) {
    // A call that fails without setting `got` leaves it at -1 and yields no bytes. The 0xEE filler
    // shows up in the result if the reported length is larger than what was really written.
    Bytes buf(std::size_t(length), 0xEE);
    int got = -1;
    int r = libusb_interrupt_transfer(h, VirtualController::IN_ENDPOINT, buf.data(), length, &got, timeout_ms);
    buf.resize(got < 0 ? 0 : std::size_t(got));
    return {r, buf};
  }

  // `data` is taken by value because libusb wants a pointer to mutable bytes, even for sending.
  int write(libusb_device_handle* h, Bytes data, int* sent = nullptr) {
    int n = 0;
    int r = libusb_bulk_transfer(h, VirtualController::OUT_ENDPOINT, data.data(), int(data.size()), &n, NO_TIMEOUT);
    if (sent) *sent = n;
    return r;
  }

  bool listed(std::uint16_t vid, std::uint16_t pid) {
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    bool found = false;
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor d{};
      libusb_get_device_descriptor(list[i], &d);
      found |= d.idVendor == vid && d.idProduct == pid;
    }
    // The 1 also drops the list's reference on each device, so a pointer from `list` must not be
    // used after this.
    libusb_free_device_list(list, 1);
    return found;
  }

  // Hotplug events reach libusb's device list asynchronously.
  bool eventually_listed(bool expected, std::uint16_t vid = VirtualController::VENDOR_ID,
                         std::uint16_t pid = VirtualController::PRODUCT_ID) {
    // Looks first and sleeps only after a miss, so an answer that is already right returns at
    // once. The 20 s are spent only when the expected state never comes.
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(5ms))
      if (listed(vid, pid) == expected) return true;
    return false;
  }

  static Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    // Bytes rise by 7 and wrap at 256: pattern(3, 1) is 1, 8, 15. Another seed shifts every byte,
    // so mixed-up reports do not compare equal.
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(seed + i * 7);
    return b;
  }

  VirtualController vc;
  libusb_context* ctx = nullptr;
  std::vector<libusb_device_handle*> handles;
};

TEST_F(Usb, EnumeratesAsTheControllerAndConfigures) {
  libusb_device** list = nullptr;
  // Exactly one device: none of the machine's own USB devices may show through the testbed.
  ASSERT_EQ(libusb_get_device_list(ctx, &list), 1);
  libusb_device_descriptor dd{};
  ASSERT_EQ(libusb_get_device_descriptor(list[0], &dd), 0);
  // The ids are written out here, because comparing with VirtualController's own constants would
  // not notice a wrong constant.
  EXPECT_EQ(dd.idVendor, 0x1CCF);
  EXPECT_EQ(dd.idProduct, 0x2333);
  EXPECT_EQ(dd.bNumConfigurations, 1);
  EXPECT_EQ(libusb_get_device_speed(list[0]), LIBUSB_SPEED_FULL);

  libusb_config_descriptor* cfg = nullptr;
  ASSERT_EQ(libusb_get_active_config_descriptor(list[0], &cfg), 0);
  EXPECT_EQ(cfg->bConfigurationValue, 1);
  ASSERT_EQ(cfg->bNumInterfaces, 1);
  const auto& alt = cfg->interface[0].altsetting[0];
  ASSERT_EQ(alt.bNumEndpoints, 2);
  EXPECT_EQ(alt.endpoint[0].bEndpointAddress, 0x84);
  // The low two bits of bmAttributes hold the transfer type.
  EXPECT_EQ(alt.endpoint[0].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_INTERRUPT);
  EXPECT_EQ(alt.endpoint[1].bEndpointAddress, 0x03);
  EXPECT_EQ(alt.endpoint[1].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
  libusb_free_config_descriptor(cfg);
  libusb_free_device_list(list, 1);

  auto* h = open_claimed();
  ASSERT_NE(h, nullptr);
  int config = -1;
  EXPECT_EQ(libusb_get_configuration(h, &config), 0);
  EXPECT_EQ(config, 1);
  unsigned char product[64] = {};
  EXPECT_GT(libusb_get_string_descriptor_ascii(h, dd.iProduct, product, sizeof product), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(product), "Virtual Controller");
  EXPECT_EQ(libusb_release_interface(h, 0), 0);
  close(h);

  ASSERT_TRUE(eventually_listed(true));  // also lets the close reach the device
  // Events arrive asynchronously, so this polls for the fifth one, for at most 4000 times 5 ms, or
  // 20 s.
  for (int i = 0; i < 4000 && vc.events().size() < 5; ++i) std::this_thread::sleep_for(5ms);
  auto ev = vc.events();
  // Exactly five: reading the configuration and the product string must leave no event behind.
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[0].op, Op::Open);
  EXPECT_EQ(ev[1].op, Op::SetConfiguration);
  EXPECT_EQ(ev[1].value, 1);
  EXPECT_EQ(ev[2].op, Op::Claim);
  EXPECT_EQ(ev[2].value, 0);
  EXPECT_EQ(ev[3].op, Op::Release);
  EXPECT_EQ(ev[4].op, Op::Close);
  for (auto& e : ev) {
    EXPECT_EQ(e.error, 0);
    // All five carry the same handle number, as they came through one open handle.
    EXPECT_EQ(e.handle, ev[0].handle);
  }
  EXPECT_TRUE(vc.unhandled_requests().empty());
}

TEST_F(Usb, QueuedReportsCompleteInOrderWithTheirLengths) {
  auto* h = open_claimed();
  ASSERT_NE(h, nullptr);
  struct Case {
    std::size_t report;
    int buffer;
    std::size_t expected;
  };
  const Case cases[] = {
      {64, 64, 64},   // full report
      {10, 64, 10},   // short report
      {0, 64, 0},     // zero-length completion
      {100, 64, 64},  // longer than the URB: truncated
      {1, 1, 1},
  };
  // The seeds start again at 1, so the second loop rebuilds the very patterns queued by the first.
  std::uint8_t seed = 1;
  for (auto& c : cases) vc.queue_report(pattern(c.report, seed++));
  seed = 1;
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "report " << c.report << " into " << c.buffer);
    // A report longer than the buffer loses its tail. After 64 of the 100 bytes, the next read
    // gets the 1-byte report and not the remaining 36.
    auto [r, got] = read(h, c.buffer);
    ASSERT_EQ(r, 0);
    Bytes want = pattern(c.report, seed++);
    want.resize(c.expected);
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(vc.reports_delivered(), std::size(cases));
}

TEST_F(Usb, SilenceTimesOutAndTheDiscardedReadConsumesNothing) {
  auto* h = open_claimed();
  ASSERT_NE(h, nullptr);
  const auto start = std::chrono::steady_clock::now();
  // Nothing is queued or streamed, so the only way out is the 20 ms timeout.
  auto [r, got] = read(h, 64, 20);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r, LIBUSB_ERROR_TIMEOUT);
  EXPECT_TRUE(got.empty());
  EXPECT_GE(elapsed, 19ms);
  EXPECT_LT(elapsed, 20s);  // only catches a hang

  // If the timed-out read were still pending in the emulator, it would swallow this report and the
  // next read would find nothing.
  vc.queue_report({7, 8, 9});
  auto [r2, got2] = read(h);
  EXPECT_EQ(r2, 0);
  EXPECT_EQ(got2, (Bytes{7, 8, 9}));

  // silence() drops what is queued.
  vc.queue_report({1});
  vc.silence();
  EXPECT_EQ(read(h, 64, 20).first, LIBUSB_ERROR_TIMEOUT);
}

TEST_F(Usb, StreamDeliversAboutOneReportPerPeriodAndTakesByteChanges) {
  auto* h = open_claimed();
  ASSERT_NE(h, nullptr);
  vc.stream_reports(pattern(32, 0), 1000us);

  // A fixed number of reads, however long they take: a stream that stops fails
  // a read at its timeout (generous: a loaded machine only delays reports).
  constexpr std::size_t READS = 300;
  bool saw_change = false;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t count = 0; count < READS; ++count) {
    // The stream is already running here, so the change must reach a later report without the
    // stream being started again.
    if (count == 50) vc.set_stream_byte(5, 0xAB);
    auto [r, got] = read(h, 64, 20000);
    ASSERT_EQ(r, 0) << "read " << count;
    ASSERT_EQ(got.size(), 32u);
    if (count < 50) {
      EXPECT_NE(got[5], 0xAB);
    }
    // Overwritten by each read, so what counts in the end is the last report: the changed byte has
    // to stay changed.
    saw_change = got[5] == 0xAB;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_TRUE(saw_change);
  // Paced: never more than one report per period.
  std::printf("stream: %zu reports in %lld ms\n", READS, static_cast<long long>(ms.count()));
  // 300 reports at one per millisecond need about 300 ms. The 2 allows for the first report, which
  // has no period to wait for, and for the cut to whole milliseconds.
  EXPECT_LE(READS, std::size_t(ms.count()) + 2);
  // The streamed report has bytes 0 to 31, so 32 is the first index past it.
  EXPECT_THROW(vc.set_stream_byte(32, 0), std::out_of_range);

  // Queued reports go first and unpaced, then the stream resumes.
  vc.queue_report({1, 2});
  // The stream is still on, yet the two queued bytes come first and the 32-byte stream report
  // after them.
  EXPECT_EQ(read(h).second, (Bytes{1, 2}));
  EXPECT_EQ(read(h).second.size(), 32u);
  vc.silence();
  EXPECT_EQ(read(h, 64, 20).first, LIBUSB_ERROR_TIMEOUT);
}

// A recording played back: every report in order, each no sooner than its gap
// after the one before, one that falls due with no read in flight sent with
// the next read rather than dropped, the gaps after it counted from it.
TEST_F(Usb, PlayedReportsKeepTheirOrderAndGapsAndNoneIsDropped) {
  auto* h = open_claimed();
  ASSERT_NE(h, nullptr);
  using Clock = std::chrono::steady_clock;
  // Started before the recording is queued, to show that played reports hold back a stream that is
  // already running.
  vc.stream_reports(Bytes{9}, 1000us);
  const auto start = Clock::now();
  vc.play_reports({{Bytes{1}, 0us}, {Bytes{2}, 30ms}, {Bytes{3}, 30ms}, {Bytes{4}, 30ms}});
  // Nothing has been read yet, so all four are still waiting, including the one with no gap.
  EXPECT_EQ(vc.reports_to_play(), 4u);
  EXPECT_EQ(read(h, 64, 20000).second, (Bytes{1}));
  EXPECT_EQ(read(h, 64, 20000).second, (Bytes{2}));
  // `start` was taken before report 1 went out, so the 30 ms gap before report 2 must fit in
  // between.
  EXPECT_GE(Clock::now() - start, 30ms);
  // Report 3 falls due while nobody reads.
  std::this_thread::sleep_for(60ms);
  // Taken before report 3 is read. Report 4's gap counts from report 3's actual sending, so it
  // cannot arrive sooner than 30 ms after this point; counted from the time report 3 was due, it
  // would already be overdue.
  const auto late_read = Clock::now();
  EXPECT_EQ(read(h, 64, 20000).second, (Bytes{3}));
  EXPECT_EQ(read(h, 64, 20000).second, (Bytes{4}));
  EXPECT_GE(Clock::now() - late_read, 30ms);
  EXPECT_EQ(vc.reports_to_play(), 0u);
  // Then the stream takes over.
  EXPECT_EQ(read(h, 64, 20000).second, (Bytes{9}));
  // Four played reports and one from the stream.
  EXPECT_EQ(vc.reports_delivered(), 5u);
}

// Cell n of a report as the host decodes it.
bool cell_touched(const Bytes& report, std::uint32_t cell) {
  std::uint8_t cells[lumenport::zidozuze_v1::SLIDER_CELLS];
  lumenport::zidozuze_v1::decode_slider(report, cells);
  return cells[cell] != 0;
}

TEST_F(Usb, FaultsAreLaidOverEveryReportOfTheirController) {
  using lumenport::virtual_controller::Faults;
  namespace scenario = lumenport::virtual_controller;
  auto* h = open_claimed();
  ASSERT_NE(h, nullptr);
  // A second controller, to show that faults set on the default one do not spread to it.
  const std::size_t other = vc.add_controller();
  // As long as a full scenario report, so that every byte the overlay and the decoders touch is
  // there.
  Bytes played(scenario::Report{}.size(), 0);
  for (std::uint32_t cell : {3u, 4u}) played[scenario::cell_bit(cell).offset] |= scenario::cell_bit(cell).mask;
  played[scenario::sensor_bit(2).offset] |= scenario::sensor_bit(2).mask;

  const Faults faults{.dead_cells = 1u << 3, .stuck_cells = 1u << 7, .dead_sensors = 1u << 2};
  vc.set_faults(faults);
  EXPECT_EQ(vc.faults(), faults);
  EXPECT_EQ(vc.faults(other), Faults{});
  // Cell 0 would be both dead and noisy. The set is refused as a whole, and the faults set before
  // stay in force.
  EXPECT_THROW(vc.set_faults(Faults{.dead_cells = 1, .noisy_cells = 1}), std::invalid_argument);
  EXPECT_EQ(vc.faults(), faults);

  // Queued and streamed alike.
  vc.queue_report(played);
  vc.stream_reports(played, 1000us);
  // The first read takes the queued report and the second a streamed one, so both ways of sending
  // pass through the overlay.
  for (int i = 0; i < 2; ++i) {
    auto [r, got] = read(h);
    ASSERT_EQ(r, 0);
    ASSERT_EQ(got.size(), played.size());
    EXPECT_FALSE(cell_touched(got, 3));
    EXPECT_TRUE(cell_touched(got, 4));
    EXPECT_TRUE(cell_touched(got, 7));
    // Sensor 2 is the only one played and it is dead, so no sensor at all may be seen.
    EXPECT_EQ(lumenport::zidozuze_v1::sensors_from_report(got[3], got[4]), 0);
  }

  // A noisy cell: touched in the first report of its touch, clear in others
  // while it is played touched, and clear for good once it is released.
  vc.set_faults(Faults{.noisy_cells = 1u << 4});
  auto [r, first] = read(h);
  ASSERT_EQ(r, 0);
  EXPECT_TRUE(cell_touched(first, 4));
  bool clear_seen = false;
  // Ends at the first clear report. With a report about every millisecond and a change every 2 ms,
  // that takes a few reads; the 1000 is only a bound for when none comes.
  for (int i = 0; i < 1000 && !clear_seen; ++i) {
    auto [ri, got] = read(h);
    ASSERT_EQ(ri, 0);
    clear_seen = !cell_touched(got, 4);
    EXPECT_TRUE(cell_touched(got, 3));
  }
  EXPECT_TRUE(clear_seen);
  played[scenario::cell_bit(4).offset] &= static_cast<std::uint8_t>(~scenario::cell_bit(4).mask);
  vc.stream_reports(played, 1000us);
  read(h);  // the one that may have been on its way
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(cell_touched(read(h).second, 4)) << "report " << i;

  // Faults{}: as played again.
  vc.set_faults(Faults{});
  // Thrown away, as it may have been made while the noisy fault was still set.
  read(h);
  const Bytes got = read(h).second;
  EXPECT_TRUE(cell_touched(got, 3));
  EXPECT_FALSE(cell_touched(got, 7));
  EXPECT_NE(lumenport::zidozuze_v1::sensors_from_report(got[3], got[4]), 0);
}

TEST_F(Usb, RefusalsMapToLibusbErrorsAndCanBeLifted) {
  auto* h = open();
  ASSERT_NE(h, nullptr);
  // `claim` picks the call to refuse, `error` is the errno the emulated device gives, and
  // `expected` is what libusb makes of it.
  struct Case {
    bool claim;
    int error;
    int expected;
  };
  // libusb 1.0.26 maps only these errnos specially; everything else (EACCES too) is OTHER.
  const Case cases[] = {
      {false, EBUSY, LIBUSB_ERROR_BUSY},       {false, EINVAL, LIBUSB_ERROR_NOT_FOUND},
      {false, ENODEV, LIBUSB_ERROR_NO_DEVICE}, {false, EACCES, LIBUSB_ERROR_OTHER},
      {true, EBUSY, LIBUSB_ERROR_BUSY},        {true, ENOENT, LIBUSB_ERROR_NOT_FOUND},
      {true, ENODEV, LIBUSB_ERROR_NO_DEVICE},  {true, EACCES, LIBUSB_ERROR_OTHER},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.claim ? "claim" : "set_configuration") << " errno " << c.error);
    if (c.claim) {
      vc.refuse_claim(c.error);
      EXPECT_EQ(libusb_claim_interface(h, 0), c.expected);
      // An errno of 0 lifts the refusal, and the same call must then succeed on the same handle.
      vc.refuse_claim(0);
      EXPECT_EQ(libusb_claim_interface(h, 0), 0);
      // Given back, so that the next claim case starts from a free interface.
      EXPECT_EQ(libusb_release_interface(h, 0), 0);
    } else {
      vc.refuse_set_configuration(c.error);
      EXPECT_EQ(libusb_set_configuration(h, 1), c.expected);
      EXPECT_EQ(libusb_set_configuration(h, 1), c.expected) << "refusal lasts until lifted";
      vc.refuse_set_configuration(0);
      EXPECT_EQ(libusb_set_configuration(h, 1), 0);
    }
  }

  // With a count the refusal wears off by itself: two claims fail and the third succeeds with
  // nothing lifted.
  vc.refuse_claim(EBUSY, 2);
  EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_BUSY);
  EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_BUSY);
  EXPECT_EQ(libusb_claim_interface(h, 0), 0);

  auto ev = vc.events();
  ASSERT_GE(ev.size(), 3u);
  // The last three events are refused, refused, granted, so the third from the end must carry
  // EBUSY and the last no error.
  EXPECT_EQ(ev[ev.size() - 3].op, Op::Claim);
  EXPECT_EQ(ev[ev.size() - 3].error, EBUSY);
  EXPECT_EQ(ev.back().error, 0);
  // Refused claims count too. The four claim cases make two attempts each and the counted refusal
  // adds three, 11 in all. The next line shows that there was no twelfth; 0 ms means neither call
  // waits.
  EXPECT_TRUE(vc.wait_for_claims(4 * 2 + 3, 0ms));
  EXPECT_FALSE(vc.wait_for_claims(4 * 2 + 4, 0ms));
}

TEST_F(Usb, OwnershipAcrossHandlesIsKernelLike) {
  auto* a = open_claimed();
  auto* b = open();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // `a` holds the interface from open_claimed, so `b` can neither claim it nor select a
  // configuration.
  EXPECT_EQ(libusb_claim_interface(b, 0), LIBUSB_ERROR_BUSY);
  EXPECT_EQ(libusb_set_configuration(b, 1), LIBUSB_ERROR_BUSY);
  EXPECT_EQ(libusb_set_configuration(a, 1), LIBUSB_ERROR_BUSY) << "the kernel refuses its own claim too";

  // A read on a handle that does not hold the interface would claim it: refused with
  // EBUSY as well, which libusb reports as IO for a submit.
  EXPECT_EQ(read(b, 64, 20).first, LIBUSB_ERROR_IO);

  EXPECT_EQ(libusb_release_interface(a, 0), 0);
  EXPECT_EQ(libusb_claim_interface(b, 0), 0);
  // The roles are now swapped: `b` holds the interface and the former owner is the one refused.
  EXPECT_EQ(libusb_claim_interface(a, 0), LIBUSB_ERROR_BUSY);

  // Closing a handle releases its claims, as close() does in the kernel.
  close(b);
  // Succeeds only because closing `b` gave up its claim; nobody released the interface explicitly.
  EXPECT_EQ(libusb_claim_interface(a, 0), 0);

  // With ownership switched off, `c` may claim what `a` still holds, and both may set the
  // configuration.
  vc.set_kernel_like_ownership(false);
  auto* c = open();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(libusb_claim_interface(c, 0), 0);
  EXPECT_EQ(libusb_set_configuration(c, 1), 0);
  EXPECT_EQ(libusb_set_configuration(a, 1), 0);

  std::size_t busy = 0;
  for (auto& e : vc.events()) busy += e.error == EBUSY;
  // The two refusals of `b`, the refused configuration of `a` on its own claim, and the claim of
  // `a` while `b` held the interface. The refused read is not counted among the events.
  EXPECT_EQ(busy, 4u);
}

TEST_F(Usb, BulkOutTransfersAreRecordedWhole) {
  auto* h = open_claimed();
  ASSERT_NE(h, nullptr);
  // 240 bytes need several packets, as a full-speed bulk packet carries at most 64, yet they must
  // be recorded as one transfer.
  const Bytes first = pattern(240, 3);
  const auto before = std::chrono::steady_clock::now();
  int sent = 0;
  ASSERT_EQ(write(h, first, &sent), 0);
  EXPECT_EQ(sent, 240);
  ASSERT_EQ(write(h, {0x55}), 0);
  const auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(vc.wait_for_out_transfers(2, 20s));
  // Shows that the two writes made two records and not more; it waits 10 ms for a third that must
  // not come.
  EXPECT_FALSE(vc.wait_for_out_transfers(3, 10ms));

  auto outs = vc.out_transfers();
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[0].endpoint, 0x03);
  EXPECT_EQ(outs[0].data, first);
  EXPECT_EQ(outs[1].data, Bytes{0x55});
  // `before` and `after` enclose both writes, so the recorded times must lie between them, in the
  // order of sending.
  EXPECT_LE(before, outs[0].at);
  EXPECT_LE(outs[0].at, outs[1].at);
  EXPECT_LE(outs[1].at, after);

  // The kernel rejects interrupt URBs on a bulk endpoint (EINVAL, which libusb reports as IO).
  Bytes one{1};
  int n = 0;
  EXPECT_EQ(libusb_interrupt_transfer(h, 0x03, one.data(), 1, &n, 100), LIBUSB_ERROR_IO);
  // The rejected transfer must not be recorded either.
  EXPECT_EQ(vc.out_transfers().size(), 2u);
}

TEST_F(Usb, UnplugFailsEverythingIncludingAReadInFlight) {
  auto* h = open_claimed();
  ASSERT_NE(h, nullptr);
  // The read blocks, so it runs on a thread of its own while this one pulls the plug.
  auto in_flight = std::async(std::launch::async, [&] { return read(h, 64, NO_TIMEOUT).first; });
  // Without this wait the unplug could come before the read is submitted, and the test would no
  // longer cover a read in flight.
  ASSERT_TRUE(vc.wait_for_pending_read(20s));
  vc.unplug();
  EXPECT_FALSE(vc.plugged());
  ASSERT_EQ(in_flight.wait_for(20s), std::future_status::ready);
  // NO_DEVICE and not a timeout: the unplug itself has to end the read.
  EXPECT_EQ(in_flight.get(), LIBUSB_ERROR_NO_DEVICE);

  // Queuing to an unplugged controller is allowed, but the read must still fail and not deliver
  // it.
  vc.queue_report({1, 2, 3});
  EXPECT_EQ(read(h).first, LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(write(h, pattern(240, 0)), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(libusb_release_interface(h, 0), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_TRUE(vc.out_transfers().empty());
  EXPECT_TRUE(eventually_listed(false));
  EXPECT_EQ(open(), nullptr);
}

TEST_F(Usb, ReplugComesBackUnderANewAddress) {
  auto* h = open_claimed();
  ASSERT_NE(h, nullptr);
  const int old_address = libusb_get_device_address(libusb_get_device(h));
  vc.unplug();
  // The removal must be seen first. Otherwise the wait after plug() could be satisfied by the old
  // device's entry.
  ASSERT_TRUE(eventually_listed(false));
  vc.plug();
  ASSERT_TRUE(eventually_listed(true));

  auto* h2 = open_claimed();  // the dead handle's claim does not block the new device
  ASSERT_NE(h2, nullptr);
  EXPECT_NE(libusb_get_device_address(libusb_get_device(h2)), old_address);
  vc.queue_report({4, 5});
  EXPECT_EQ(read(h2).second, (Bytes{4, 5}));
  // The old handle stays dead even though a device with the same ids is back.
  EXPECT_EQ(read(h).first, LIBUSB_ERROR_NO_DEVICE);
}

// A STALL lasts until the host clears it: on the LED endpoint by CLEAR_HALT, on the
// input endpoint (with a read in flight) by selecting the configuration afresh.
TEST_F(Usb, AHaltedEndpointStallsUntilTheHostClearsIt) {
  auto* h = open_claimed();
  ASSERT_NE(h, nullptr);
  vc.halt_endpoint(VirtualController::OUT_ENDPOINT);
  EXPECT_TRUE(vc.halted(VirtualController::OUT_ENDPOINT));
  EXPECT_FALSE(vc.halted(VirtualController::IN_ENDPOINT));
  // Three in a row, since a stall must not clear itself after the first failure.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(write(h, pattern(240, 1)), LIBUSB_ERROR_PIPE) << "write " << i;
  EXPECT_TRUE(vc.out_transfers().empty());
  vc.queue_report({9});
  EXPECT_EQ(read(h).second, Bytes{9}) << "the other endpoint is not halted";
  // A held clear is answered once it is let go.
  vc.hold_clear_halts(true);
  // libusb_clear_halt blocks until it is answered, so it runs on another thread while this one
  // looks at the state in between.
  auto clearing = std::async(std::launch::async, [&] { return libusb_clear_halt(h, VirtualController::OUT_ENDPOINT); });
  ASSERT_TRUE(vc.wait_for_clear_halt_requests(1, 20s));
  // Still waiting after 50 ms, and the endpoint still halted: asking for the clear is not enough
  // while answers are held.
  EXPECT_EQ(clearing.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(vc.halted(VirtualController::OUT_ENDPOINT));
  vc.hold_clear_halts(false);
  ASSERT_EQ(clearing.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(clearing.get(), 0);
  EXPECT_FALSE(vc.halted(VirtualController::OUT_ENDPOINT));
  ASSERT_EQ(write(h, pattern(240, 2)), 0);
  ASSERT_TRUE(vc.wait_for_out_transfers(1, 20s));
  // Index 0 is the write made after the clear, as the three stalled ones left no record.
  EXPECT_EQ(vc.out_transfers()[0].data, pattern(240, 2));
  const auto ev = vc.events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().op, Op::ClearHalt);
  EXPECT_EQ(ev.back().value, VirtualController::OUT_ENDPOINT);
  EXPECT_EQ(ev.back().error, 0);

  auto in_flight = std::async(std::launch::async, [&] { return read(h, 64, NO_TIMEOUT).first; });
  // The halt has to hit a read that is already pending, which must then fail with PIPE and not run
  // into its timeout.
  ASSERT_TRUE(vc.wait_for_pending_read(20s));
  vc.halt_endpoint(VirtualController::IN_ENDPOINT);
  ASSERT_EQ(in_flight.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(in_flight.get(), LIBUSB_ERROR_PIPE);
  vc.queue_report({1});
  EXPECT_EQ(read(h).first, LIBUSB_ERROR_PIPE);
  // The claim has to go first, because selecting a configuration is refused with EBUSY while an
  // interface is claimed. It is taken again below, after the halt is gone.
  EXPECT_EQ(libusb_release_interface(h, 0), 0);
  EXPECT_EQ(libusb_set_configuration(h, 1), 0);
  EXPECT_FALSE(vc.halted(VirtualController::IN_ENDPOINT));
  EXPECT_EQ(libusb_claim_interface(h, 0), 0);
  // The report queued during the halt was not lost: the stalled read left it for this one.
  EXPECT_EQ(read(h).second, Bytes{1});
  // 0x81 is neither of the controller's two endpoints.
  EXPECT_THROW(vc.halt_endpoint(0x81), std::invalid_argument);
}

// The libusb port path of a device: its port number on bus 1's root hub.
std::vector<std::uint8_t> port_path(libusb_device* device) {
  // Seven entries are enough for the deepest path USB allows. A negative depth is a libusb error
  // and gives an empty path, which matches no port.
  std::uint8_t numbers[7] = {};
  const int depth = libusb_get_port_numbers(device, numbers, 7);
  return depth < 0 ? std::vector<std::uint8_t>{} : std::vector<std::uint8_t>(numbers, numbers + depth);
}

// Opens and claims the controller libusb lists at `port`, or returns null.
libusb_device_handle* open_at_port(libusb_context* ctx, int port) {
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(ctx, &list);
  libusb_device_handle* handle = nullptr;
  for (ssize_t i = 0; i < n && !handle; ++i)
    if (port_path(list[i]) == std::vector<std::uint8_t>{std::uint8_t(port)}) libusb_open(list[i], &handle);
  // The opened handle keeps its own reference to its device, so dropping the list's references
  // does not invalidate it.
  libusb_free_device_list(list, 1);
  // A handle that cannot claim is closed here, so the caller gets either a claimed handle, which
  // it must close, or null with nothing to clean up.
  if (handle && libusb_claim_interface(handle, 0) != 0) {
    libusb_close(handle);
    return nullptr;
  }
  return handle;
}

// Two controllers with the same ids: each at a port of its own, each with its own
// script, what arrives recorded with its index, and a replug of one at its port.
TEST(VirtualControllerBus, TwoControllersWithTheSameIdsKeepTheirPortsAndScripts) {
  VirtualController vc;
  const std::size_t second = vc.add_controller();
  EXPECT_EQ(second, 1u);
  EXPECT_NE(vc.port(0), vc.port(second));
  // Indices 0 and 1 exist, so 2 is the first one past the end.
  EXPECT_THROW(vc.port(2), std::out_of_range);
  libusb_context* ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  libusb_device** list = nullptr;
  ASSERT_EQ(libusb_get_device_list(ctx, &list), 2);
  std::vector<std::vector<std::uint8_t>> ports;
  for (int i = 0; i < 2; ++i) {
    libusb_device_descriptor d{};
    ASSERT_EQ(libusb_get_device_descriptor(list[i], &d), 0);
    EXPECT_EQ(d.idVendor, VirtualController::VENDOR_ID);
    EXPECT_EQ(d.idProduct, VirtualController::PRODUCT_ID);
    ports.push_back(port_path(list[i]));
  }
  libusb_free_device_list(list, 1);
  // libusb's list order says nothing about ports, hence the sort. The expected list names
  // controller 0 first, so its port has to be the lower one.
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports,
            (std::vector<std::vector<std::uint8_t>>{{std::uint8_t(vc.port(0))}, {std::uint8_t(vc.port(second))}}));

  auto* first_handle = open_at_port(ctx, vc.port(0));
  auto* second_handle = open_at_port(ctx, vc.port(second));
  ASSERT_NE(first_handle, nullptr);
  ASSERT_NE(second_handle, nullptr);
  vc.queue_report({1, 1}, 0);
  vc.queue_report({2, 2}, second);
  vc.refuse_out_transfers(EPIPE, -1, 0);
  Bytes buf(64);
  int n = 0;
  // The second controller is read first although its report was queued last. With one queue shared
  // by both, {1, 1} would arrive here.
  ASSERT_EQ(libusb_interrupt_transfer(second_handle, 0x84, buf.data(), 64, &n, NO_TIMEOUT), 0);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), (Bytes{2, 2}));
  ASSERT_EQ(libusb_interrupt_transfer(first_handle, 0x84, buf.data(), 64, &n, NO_TIMEOUT), 0);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), (Bytes{1, 1}));
  EXPECT_EQ(vc.reports_delivered(0), 1u);
  EXPECT_EQ(vc.reports_delivered(second), 1u);
  // The refusal was set for controller 0 only, so the same write succeeds on the other one.
  EXPECT_EQ(libusb_bulk_transfer(first_handle, 0x03, buf.data(), 8, &n, NO_TIMEOUT), LIBUSB_ERROR_PIPE);
  ASSERT_EQ(libusb_bulk_transfer(second_handle, 0x03, buf.data(), 8, &n, NO_TIMEOUT), 0);
  ASSERT_TRUE(vc.wait_for_out_transfers(1, 20s));
  // One transfer is recorded, that of the second controller; the refused one is missing.
  EXPECT_EQ(vc.out_transfers().at(0).controller, second);
  std::set<std::pair<int, std::size_t>> claims;  // (handle, controller)
  for (const auto& e : vc.events())
    if (e.op == Op::Claim && e.error == 0) claims.insert({e.handle, e.controller});
  // Handle numbers run across the whole bus in the order of opening: 1 went to controller 0 and 2
  // to the second.
  EXPECT_EQ(claims, (std::set<std::pair<int, std::size_t>>{{1, 0}, {2, second}}));

  // The second one replugged comes back at its port under a new address; the first
  // one goes on meanwhile.
  const int old_address = libusb_get_device_address(libusb_get_device(second_handle));
  vc.unplug(second);
  EXPECT_FALSE(vc.plugged(second));
  EXPECT_TRUE(vc.plugged(0));
  EXPECT_EQ(libusb_interrupt_transfer(second_handle, 0x84, buf.data(), 64, &n, NO_TIMEOUT), LIBUSB_ERROR_NO_DEVICE);
  vc.queue_report({3}, 0);
  ASSERT_EQ(libusb_interrupt_transfer(first_handle, 0x84, buf.data(), 64, &n, NO_TIMEOUT), 0);
  EXPECT_EQ(buf[0], 3);
  libusb_close(second_handle);
  vc.plug(second);
  libusb_device_handle* again = nullptr;
  // open_at_port gives null until the new device is listed and can be claimed, so it is tried
  // every 5 ms for up to 20 s.
  for (auto deadline = std::chrono::steady_clock::now() + 20s; !again && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(5ms))
    again = open_at_port(ctx, vc.port(second));
  ASSERT_NE(again, nullptr);
  EXPECT_NE(libusb_get_device_address(libusb_get_device(again)), old_address);
  vc.queue_report({4}, second);
  ASSERT_EQ(libusb_interrupt_transfer(again, 0x84, buf.data(), 64, &n, NO_TIMEOUT), 0);
  EXPECT_EQ(buf[0], 4);
  // Both handles must be closed before libusb_exit, and `vc` outlives them all as the first local
  // variable.
  libusb_close(again);
  libusb_close(first_handle);
  libusb_exit(ctx);
}

TEST(VirtualControllerBus, AnotherDeviceIsNotTakenForTheController) {
  // The bus starts with no controller on it, so the only device is the one added next.
  VirtualController vc({.controller_plugged = false});
  vc.add_device(0x1234, 0x5678);
  libusb_context* ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  EXPECT_FALSE(vc.plugged());
  // The controller's ids must find nothing, though another device is present and can be opened.
  EXPECT_EQ(libusb_open_device_with_vid_pid(ctx, 0x1CCF, 0x2333), nullptr);
  auto* other = libusb_open_device_with_vid_pid(ctx, 0x1234, 0x5678);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(libusb_claim_interface(other, 0), 0);
  Bytes buf(64);
  int n = 0;
  // The other device can be claimed and read from but has nothing to send, so the read ends at its
  // 20 ms timeout.
  EXPECT_EQ(libusb_interrupt_transfer(other, 0x84, buf.data(), 64, &n, 20), LIBUSB_ERROR_TIMEOUT);
  libusb_close(other);
  libusb_exit(ctx);
  EXPECT_TRUE(vc.events().empty()) << "only the controller is recorded";
}

// The code under test keeps its libusb context (and maybe a handle) for the whole process.
TEST(VirtualControllerLifetime, AHandleOpenAtDestructionSeesAnUnpluggedDevice) {
  // Held by pointer, so that the test can destroy it while libusb still has the device open.
  auto vc = std::make_unique<VirtualController>();
  libusb_context* ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  auto* h = libusb_open_device_with_vid_pid(ctx, 0x1CCF, 0x2333);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(libusb_claim_interface(h, 0), 0);
  vc->queue_report({1});
  Bytes buf(64);
  int n = 0;
  // One successful read first, to show that the handle works and that the later errors come from
  // the destruction.
  ASSERT_EQ(libusb_interrupt_transfer(h, 0x84, buf.data(), 64, &n, NO_TIMEOUT), 0);

  vc.reset();
  // Transfers on the orphaned handle must come back with an error and not hang.
  EXPECT_EQ(libusb_interrupt_transfer(h, 0x84, buf.data(), 64, &n, NO_TIMEOUT), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(libusb_bulk_transfer(h, 0x03, buf.data(), 64, &n, NO_TIMEOUT), LIBUSB_ERROR_NO_DEVICE);
  // Closing the handle and the context has to work with the testbed already gone.
  libusb_close(h);
  libusb_exit(ctx);
}

}  // namespace

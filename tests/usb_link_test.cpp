// How the link turns a transfer's libusb result into an outcome.
#include <gtest/gtest.h>
#include <libusb.h>

#include "backends/zidozuze_v1.hpp"

namespace {

using lumenport::zidozuze_v1::interpret_read_result;
using lumenport::zidozuze_v1::interpret_write_result;
using lumenport::zidozuze_v1::UsbError;

// One row feeds the same result and byte count to both interpreters. The single kind serves
// whichever direction fails and goes unread when both succeed, so Other in those rows is only a
// filler.
struct TransferCase {
  int result;
  int transferred;
  bool read_succeeds;
  bool write_succeeds;
  UsbError kind;  // when it fails
};

// An interrupted transfer counts as a success once bytes have moved: 5 bytes give the value 5, 0
// bytes give Interrupted. Other errors ignore the count, so NO_DEVICE with 3 bytes still fails
// both ways.
TEST(TransferResult, ReadsAndWritesDifferOnlyOnTimeoutsWithData) {
  const TransferCase cases[] = {
      {0, 11, true, true, UsbError::Other},
      {0, 0, true, true, UsbError::Other},  // a zero-length completion is a success
      {LIBUSB_ERROR_INTERRUPTED, 5, true, true, UsbError::Other},
      {LIBUSB_ERROR_INTERRUPTED, 0, false, false, UsbError::Interrupted},
      {LIBUSB_ERROR_TIMEOUT, 0, false, false, UsbError::Timeout},
      {LIBUSB_ERROR_TIMEOUT, 64, false, true, UsbError::Timeout},  // a read fails, a write keeps its count
      {LIBUSB_ERROR_NO_DEVICE, 0, false, false, UsbError::NoDevice},
      {LIBUSB_ERROR_NO_DEVICE, 3, false, false, UsbError::NoDevice},
      {LIBUSB_ERROR_PIPE, 0, false, false, UsbError::Pipe},
      {LIBUSB_ERROR_OVERFLOW, 11, false, false, UsbError::Overflow},
      {LIBUSB_ERROR_IO, 0, false, false, UsbError::Io},
  };
  for (const TransferCase& c : cases) {
    // The trace carries both numbers because several codes appear twice with different counts.
    SCOPED_TRACE(::testing::Message() << "result " << c.result << " transferred " << c.transferred);
    auto read = interpret_read_result(c.result, c.transferred);
    // A mismatch ends the whole test here, since the row's kind means nothing for a transfer that
    // was expected to succeed.
    ASSERT_EQ(read.ok(), c.read_succeeds);
    if (read.ok()) {
      EXPECT_EQ(read.value(), c.transferred);
    } else {
      EXPECT_EQ(read.error(), c.kind);
    }
    // For the timeout with 64 bytes, the read above took the error branch with Timeout, while this
    // write must succeed with the value 64.
    auto write = interpret_write_result(c.result, c.transferred);
    ASSERT_EQ(write.ok(), c.write_succeeds);
    if (write.ok()) {
      EXPECT_EQ(write.value(), c.transferred);
    } else {
      EXPECT_EQ(write.error(), c.kind);
    }
  }
}

// How records and the panel name where a controller is: below a hub every
// port down to it, and only the bus where the ports are not known.
TEST(PortText, NamesTheBusAndEveryPortDownToTheDevice) {
  lumenport::zidozuze_v1::UsbPort direct{1, 1, {2}};
  EXPECT_EQ(lumenport::zidozuze_v1::port_text(direct), "bus 1, port 2");
  lumenport::zidozuze_v1::UsbPort hub{3, 3, {1, 4, 12}};
  EXPECT_EQ(lumenport::zidozuze_v1::port_text(hub), "bus 3, port 1.4.12");
  lumenport::zidozuze_v1::UsbPort unknown{2, 0, {}};
  EXPECT_EQ(lumenport::zidozuze_v1::port_text(unknown), "bus 2");
}

}  // namespace

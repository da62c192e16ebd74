// The controller's link and error kinds without a device: how the link turns a
// transfer's libusb result into an outcome and names a port, every libusb code's
// error kind and name, and how a failure's log record names them.
#include <gtest/gtest.h>
#include <libusb.h>

#include <string>

#include "backends/zidozuze_v1.hpp"
#include "failure_text.hpp"

namespace {

using lumenport::failure_message;
using lumenport::zidozuze_v1::interpret_read_result;
using lumenport::zidozuze_v1::interpret_write_result;
using lumenport::zidozuze_v1::is_libusb_error;
using lumenport::zidozuze_v1::usb_error_from_code;
using lumenport::zidozuze_v1::usb_error_name;
using lumenport::zidozuze_v1::UsbError;

struct TransferCase {
  int result;
  int transferred;
  bool read_succeeds;
  bool write_succeeds;
  UsbError kind;  // when it fails
};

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
    SCOPED_TRACE(::testing::Message() << "result " << c.result << " transferred " << c.transferred);
    auto read = interpret_read_result(c.result, c.transferred);
    ASSERT_EQ(read.ok(), c.read_succeeds);
    if (read.ok()) {
      EXPECT_EQ(read.value(), c.transferred);
    } else {
      EXPECT_EQ(read.error(), c.kind);
    }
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

TEST(UsbError, EveryLibusbCodeHasItsKindAndName) {
  struct Case {
    int code;
    UsbError kind;
    const char* name;
  };
  const Case cases[] = {
      {LIBUSB_ERROR_IO, UsbError::Io, "Io"},
      {LIBUSB_ERROR_INVALID_PARAM, UsbError::InvalidParam, "InvalidParam"},
      {LIBUSB_ERROR_ACCESS, UsbError::Access, "Access"},
      {LIBUSB_ERROR_NO_DEVICE, UsbError::NoDevice, "NoDevice"},
      {LIBUSB_ERROR_NOT_FOUND, UsbError::NotFound, "NotFound"},
      {LIBUSB_ERROR_BUSY, UsbError::Busy, "Busy"},
      {LIBUSB_ERROR_TIMEOUT, UsbError::Timeout, "Timeout"},
      {LIBUSB_ERROR_OVERFLOW, UsbError::Overflow, "Overflow"},
      {LIBUSB_ERROR_PIPE, UsbError::Pipe, "Pipe"},
      {LIBUSB_ERROR_INTERRUPTED, UsbError::Interrupted, "Interrupted"},
      {LIBUSB_ERROR_NO_MEM, UsbError::NoMem, "NoMem"},
      {LIBUSB_ERROR_NOT_SUPPORTED, UsbError::NotSupported, "NotSupported"},
      {LIBUSB_ERROR_OTHER, UsbError::Other, "Other"},
      {-13, UsbError::Other, "Other"},
      {-98, UsbError::Other, "Other"},
      {-1000, UsbError::Other, "Other"},
      {1, UsbError::Other, "Other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(usb_error_from_code(c.code), c.kind);
    EXPECT_EQ(usb_error_name(usb_error_from_code(c.code)), c.name);
  }
}

// The two open failures that are not libusb's never come from a libusb code: the
// input thread takes DeviceNotFound for a controller that is still away.
TEST(UsbError, NoLibusbCodeBecomesAnOpenFailureOfOurOwn) {
  for (int code = -1000; code <= 1; ++code) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(is_libusb_error(usb_error_from_code(code)));
  }
  EXPECT_FALSE(is_libusb_error(UsbError::DeviceNotFound));
  EXPECT_FALSE(is_libusb_error(UsbError::NotStored));
}

TEST(UsbError, LogRecordsNameLibusbKindsBareAndQuoteTheOthers) {
  struct Case {
    UsbError error;
    const char* line;
  };
  const Case cases[] = {
      {UsbError::Timeout, "Could not open: Timeout"},
      {UsbError::NoDevice, "Could not open: NoDevice"},
      {UsbError::NotFound, "Could not open: NotFound"},
      {UsbError::Other, "Could not open: Other"},
      {UsbError::DeviceNotFound, "Could not open: \"Device not found.\""},
      {UsbError::NotStored, "Could not open: \"Could not store device handle\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(failure_message("Could not open: ", c.error), c.line);
  }
}

}  // namespace

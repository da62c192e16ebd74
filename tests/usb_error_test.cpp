// The library's USB error kinds: every libusb code's kind and name, and how a
// failure's log record names them.
#include <gtest/gtest.h>
#include <libusb.h>

#include <string>

#include "backends/zidozuze_v1.hpp"
#include "failure_text.hpp"

namespace {

using lumenport::failure_message;
using lumenport::zidozuze_v1::is_libusb_error;
using lumenport::zidozuze_v1::usb_error_from_code;
using lumenport::zidozuze_v1::usb_error_name;
using lumenport::zidozuze_v1::UsbError;

// Walks a table from raw code to kind to name. EXPECT rather than ASSERT lets the remaining rows
// run after a mismatch.
TEST(UsbError, EveryLibusbCodeHasItsKindAndName) {
  struct Case {
    int code;
    UsbError kind;
    const char* name;
  };
  // The last four rows are numbers libusb does not define: -13 lies just past NOT_SUPPORTED (-12),
  // -98 just beside OTHER (-99), -1000 far below both, and 1 is positive. Each must fall back to
  // Other.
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
    // The name is looked up from the converted kind, not from c.kind, so a wrong conversion can
    // fail both checks.
    EXPECT_EQ(usb_error_name(usb_error_from_code(c.code)), c.name);
  }
}

// The two open failures that are not libusb's never come from a libusb code: the
// input thread takes DeviceNotFound for a controller that is still away.
TEST(UsbError, NoLibusbCodeBecomesAnOpenFailureOfOurOwn) {
  // The range spans the defined codes, the gap between -12 and -99, success (0) and one positive
  // value.
  for (int code = -1000; code <= 1; ++code) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(is_libusb_error(usb_error_from_code(code)));
  }
  // The counterpart to the loop, which a predicate that returned true for everything would also
  // pass.
  EXPECT_FALSE(is_libusb_error(UsbError::DeviceNotFound));
  EXPECT_FALSE(is_libusb_error(UsbError::NotStored));
}

TEST(UsbError, LogRecordsNameLibusbKindsBareAndQuoteTheOthers) {
  struct Case {
    UsbError error;
    const char* line;
  };
  // NotFound and DeviceNotFound are different kinds: the first prints its bare name, the second a
  // quoted sentence. The match is exact, including the full stop that only DeviceNotFound's text
  // carries.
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

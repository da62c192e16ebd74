// The text of a failure record: its message followed by the failure, a text in
// its quoted form, a libusb error by its bare name, the controller's other open
// failures by their quoted text. Nothing here logs; callers hand the text on.
#pragma once

#include <string>
#include <string_view>

#include "backends/zidozuze_v1.hpp"
#include "log/line.hpp"

namespace lumenport {

inline std::string failure_message(std::string_view message, std::string_view text) {
  std::string line(message);
  log::append_quoted(line, text);
  return line;
}

inline std::string failure_message(std::string_view message, zidozuze_v1::UsbError error) {
  if (!zidozuze_v1::is_libusb_error(error)) return failure_message(message, zidozuze_v1::usb_error_name(error));
  std::string line(message);
  line += zidozuze_v1::usb_error_name(error);
  return line;
}

}  // namespace lumenport

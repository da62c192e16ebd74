// How failures appear in log records: a text in its quoted form, a USB error by
// its bare name.
#pragma once

#include <string>
#include <string_view>

#include "backends/zidozuze_v1.hpp"
#include "log/line.hpp"

namespace lumenport {

inline std::string with_failure(std::string_view message, zidozuze_v1::UsbError error) {
  std::string line(message);
  line += zidozuze_v1::usb_error_name(error);
  return line;
}

inline std::string with_failure(std::string_view message, std::string_view text) {
  std::string line(message);
  log::append_quoted(line, text);
  return line;
}

inline std::string with_failure(std::string_view message, const zidozuze_v1::OpenFailure& failure) {
  return failure.text != nullptr ? with_failure(message, std::string_view(failure.text))
                                 : with_failure(message, failure.usb);
}

}  // namespace lumenport

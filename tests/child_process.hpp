// Child processes of a test executable: a test runs the same executable again
// with `--child NAME ARGS...`, and main() runs the function registered as NAME.
#pragma once

#include <string>
#include <vector>

namespace lumenport::testkit {

using ChildMain = int (*)(const std::vector<std::string>& arguments);

struct ChildRegistration {
  ChildRegistration(const char* name, ChildMain main);
};

}  // namespace lumenport::testkit

#define LUMENPORT_CHILD(name)                                                                       \
  static int child_##name(const std::vector<std::string>& arguments);                              \
  static ::lumenport::testkit::ChildRegistration child_registration_##name(#name, child_##name);     \
  static int child_##name([[maybe_unused]] const std::vector<std::string>& arguments)

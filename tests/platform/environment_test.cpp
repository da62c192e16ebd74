// The environment as the library reads it (the log variables): the process's
// own environment at the time of the call, as UTF-8. On Windows the variables are
// set here with SetEnvironmentVariableW, as a host would before loading us.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <stdlib.h>
#endif

namespace {

using lumenport::platform::environment_variable;

constexpr char NAME[] = "LUMENPORT_TEST_VARIABLE";

#if defined(_WIN32)
std::wstring wide(const std::string& utf8) {
  std::wstring out(utf8.size() + 1, L'\0');
  int count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                  out.data(), static_cast<int>(out.size()));
  EXPECT_TRUE(count > 0 || utf8.empty());
  out.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
  return out;
}
#endif

void set_variable(const std::optional<std::string>& value) {
#if defined(_WIN32)
  ASSERT_TRUE(SetEnvironmentVariableW(wide(NAME).c_str(), value ? wide(*value).c_str() : nullptr) ||
              !value);
#else
  ASSERT_EQ(value ? setenv(NAME, value->c_str(), 1) : unsetenv(NAME), 0);
#endif
}

struct EnvironmentCase {
  const char* name;
  std::optional<std::string> value;  // nullopt: unset
};

const EnvironmentCase environment_cases[] = {
    {"unset", std::nullopt},
    {"empty", ""},
    {"ascii", "off"},
    {"latin", "error/\xC3\xA9"},
    {"outside latin-1", "lumenport=\xE2\x82\xAC\xE6\xBC\xA2"},
    {"outside the basic plane", "\xF0\x9F\x98\x80/x"},
    {"longer than a small buffer", std::string(300, 'a') + "\xC3\xA9" + std::string(5000, 'b')},
};

TEST(EnvironmentVariable, ReadsTheProcessEnvironmentAsUtf8) {
  for (const EnvironmentCase& c : environment_cases) {
    SCOPED_TRACE(c.name);
    set_variable(c.value);
    EXPECT_EQ(environment_variable(NAME), c.value);
  }
  set_variable(std::nullopt);
}

TEST(EnvironmentVariable, ALaterChangeIsSeen) {
  set_variable("first");
  EXPECT_EQ(environment_variable(NAME), std::optional<std::string>("first"));
  set_variable("second");
  EXPECT_EQ(environment_variable(NAME), std::optional<std::string>("second"));
  set_variable(std::nullopt);
  EXPECT_EQ(environment_variable(NAME), std::nullopt);
}

}  // namespace

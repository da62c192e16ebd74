// A host that sets environment variables itself, at run time, and only then
// loads the library (LoadLibrary, dlopen) and calls chuni_io_jvs_init, as a
// launcher that configures the library for the game would.
//
//   environment_host LIBRARY [-a|-w NAME=VALUE]...
//
// -a sets the variable with SetEnvironmentVariableA, -w with
// SetEnvironmentVariableW; natively both use setenv. In VALUE, %XX stands for
// the byte with hexadecimal value XX, so that UTF-8 reaches -w whatever the code
// page of the command line; -w converts the bytes from UTF-8 to UTF-16.
// Exits 0 when the library loaded and chuni_io_jvs_init returned, 1 otherwise.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "load_jvs_init.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <stdlib.h>
#endif

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescape(const char* text) {
  std::string bytes;
  for (const char* at = text; *at != '\0'; ++at) {
    if (at[0] == '%' && at[1] != '\0' && at[2] != '\0' && hex_digit(at[1]) >= 0 && hex_digit(at[2]) >= 0) {
      bytes += static_cast<char>(hex_digit(at[1]) * 16 + hex_digit(at[2]));
      at += 2;
    } else {
      bytes += *at;
    }
  }
  return bytes;
}

bool set_variable(bool wide, const std::string& name, const std::string& value) {
#if defined(_WIN32)
  if (!wide) return SetEnvironmentVariableA(name.c_str(), value.c_str()) != 0;
  auto to_wide = [](const std::string& utf8) {
    std::wstring out(utf8.size() + 1, L'\0');
    int count = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(),
                                    static_cast<int>(out.size()));
    out.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    return out;
  };
  return SetEnvironmentVariableW(to_wide(name).c_str(), to_wide(value).c_str()) != 0;
#else
  (void)wide;
  return setenv(name.c_str(), value.c_str(), 1) == 0;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: environment_host LIBRARY [-a|-w NAME=VALUE]...\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  for (int i = 2; i + 1 < argc; i += 2) {
    bool wide = std::strcmp(argv[i], "-w") == 0;
    if (!wide && std::strcmp(argv[i], "-a") != 0) {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
    std::string assignment = unescape(argv[i + 1]);
    std::size_t equals = assignment.find('=');
    if (equals == std::string::npos ||
        !set_variable(wide, assignment.substr(0, equals), assignment.substr(equals + 1))) {
      std::printf("cannot set %s\n", argv[i + 1]);
      return 1;
    }
  }

  const char* path = argv[1];
  const HResultCall jvs_init = load_jvs_init(path);
  if (jvs_init == nullptr) {
    std::printf("cannot load %s or find chuni_io_jvs_init\n", path);
    return 1;
  }
  std::int32_t result = jvs_init();
  std::printf("chuni_io_jvs_init: 0x%08lx\n", static_cast<unsigned long>(result));
  return 0;
}

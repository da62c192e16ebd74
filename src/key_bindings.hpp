// The three keyboard keys of the JVS side, read once from the host's ini file.
#pragma once

#include <cstdint>

namespace lumenport {

// Windows virtual-key codes, used as read, with no range test.
struct KeyBindings {
  std::uint32_t test;
  std::uint32_t service;
  std::uint32_t coin;
};

inline constexpr char KEY_BINDINGS_FILE[] = ".\\segatools.ini";
inline constexpr char KEY_BINDINGS_SECTION[] = "io3";
inline constexpr KeyBindings DEFAULT_KEY_BINDINGS{.test = 49, .service = 50, .coin = 51};  // keys 1, 2, 3

// Reads the file now: test, then service, then coin. The process's bindings,
// read once, are key_bindings() (io_context.hpp).
KeyBindings read_key_bindings();

}  // namespace lumenport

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

// Reads the file now: test, then service, then coin.
KeyBindings read_key_bindings();

// The process's bindings, read on first use; concurrent first users wait for the
// one that reads. Later edits of the file change nothing.
const KeyBindings& key_bindings();

}  // namespace lumenport

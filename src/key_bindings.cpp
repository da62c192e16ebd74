/*
 * Builds the key bindings from the host's ini file with one lookup per key, each passing that
 * key's entry in DEFAULT_KEY_BINDINGS as the default value.
 */
#include "key_bindings.hpp"

#include "platform.hpp"

namespace lumenport {

KeyBindings read_key_bindings() {
  KeyBindings keys{};
  keys.test = platform::read_profile_int(KEY_BINDINGS_SECTION, "test", DEFAULT_KEY_BINDINGS.test, KEY_BINDINGS_FILE);
  keys.service =
      platform::read_profile_int(KEY_BINDINGS_SECTION, "service", DEFAULT_KEY_BINDINGS.service, KEY_BINDINGS_FILE);
  keys.coin = platform::read_profile_int(KEY_BINDINGS_SECTION, "coin", DEFAULT_KEY_BINDINGS.coin, KEY_BINDINGS_FILE);
  return keys;
}

}  // namespace lumenport

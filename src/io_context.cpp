/*
 * Defines the process's one context and fills its key bindings lazily.
 */
#include "io_context.hpp"

namespace lumenport {

constinit IoContext the_io_context;

const KeyBindings& key_bindings() { return the_io_context.key_bindings.get_or_init(read_key_bindings); }

}  // namespace lumenport

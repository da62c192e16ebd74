// The block a benchmark publishes itself, for both targets.
#pragma once

#include <cstdint>

namespace lumenport::bench {

// Maps the block as the host side does and publishes it in the controller session,
// as a successful chuni_io_jvs_init would. Returns its bytes; exits the process
// when the block cannot be mapped. As the process exits, the slider is stopped,
// the block released, and its backing file and folder removed if this call made them.
std::uint8_t* publish_own_block();

}  // namespace lumenport::bench

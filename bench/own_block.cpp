#include "own_block.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "io_context.hpp"
#include "shared_input.hpp"

namespace lumenport::bench {

std::uint8_t* publish_own_block() {
  auto handle = shared_block::obtain_shared_input(false);
  if (!handle) {
    std::fprintf(stderr, "could not map the block: %s\n", handle.error().c_str());
    std::exit(2);
  }
  // Never released, as the library's own holder.
  auto* holder = new SharedInputHolder{std::move(handle).value()};
  io_context().shared_input.store(holder, std::memory_order_release);
  return holder->handle.base();
}

}  // namespace lumenport::bench

#include "own_block.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "exports.hpp"
#include "io_context.hpp"
#include "shared_input.hpp"

namespace lumenport::bench {

namespace {

SharedInputHolder* own_holder = nullptr;
std::filesystem::path own_file;
bool made_file = false;
bool made_folder = false;

// At exit: the slider is stopped and the block unpublished and released, then its
// backing file and folder are removed where this process made them. Under Wine
// they are in the default temporary directory, which may hold what others made.
void release_own_block() {
  chuni_io_slider_stop();
  io_context().session.take_back(own_holder);
  delete own_holder;
  own_holder = nullptr;
  std::error_code ignored;
  if (made_file) std::filesystem::remove(own_file, ignored);
  if (made_folder) std::filesystem::remove(own_file.parent_path(), ignored);
}

}  // namespace

std::uint8_t* publish_own_block() {
  const std::string path = shared_block::backing_file_path(shared_block::SHARED_INPUT_ID);
  own_file = std::filesystem::path(std::u8string(path.begin(), path.end()));
  std::error_code ignored;
  made_folder = !std::filesystem::exists(own_file.parent_path(), ignored);
  made_file = !std::filesystem::exists(own_file, ignored);
  auto handle = shared_block::obtain_shared_input(shared_block::Ownership::Borrowed);
  if (!handle) {
    std::fprintf(stderr, "could not map the block: %s\n", handle.error().c_str());
    std::exit(2);
  }
  own_holder = new SharedInputHolder{std::move(handle).value()};
  io_context().session.publish(own_holder);
  std::atexit(release_own_block);
  return own_holder->handle.base();
}

}  // namespace lumenport::bench

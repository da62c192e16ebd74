// A test run in a temporary folder of its own as the current folder, where the
// host's ini file is looked for (KEY_BINDINGS_FILE): the profile reader's tests
// and the key bindings' write segatools.ini there.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "key_bindings.hpp"
#include "platform.hpp"
#include "test_support.hpp"

namespace lumenport::testkit {

class InIniDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(directory_.path());
  }
  void TearDown() override { std::filesystem::current_path(previous_); }

  void write_ini(const std::string& text) { write_file("segatools.ini", text); }
  std::uint32_t coin() { return platform::read_profile_int("io3", "coin", 51, KEY_BINDINGS_FILE); }

  TempDirectory directory_;
  std::filesystem::path previous_;
};

}  // namespace lumenport::testkit

// The key bindings of the JVS side, read through the profile reader from the
// host's ini file: in their order, with their defaults, and once per process.
#include <gtest/gtest.h>

#include "ini_directory.hpp"
#include "io_context.hpp"
#include "key_bindings.hpp"

namespace {

using namespace lumenport;
using testkit::InIniDirectory;

TEST_F(InIniDirectory, BindingsAreReadOnceInTheirOrder) {
  write_ini("[io3]\nservice=0x70\ncoin=13\n");
  // Reads the file as it is now, and the key it lacks, test, takes its default of 49.
  KeyBindings read = read_key_bindings();
  EXPECT_EQ(read.test, 49u);
  EXPECT_EQ(read.service, 0x70u);
  EXPECT_EQ(read.coin, 13u);

  // This has to be the first call of key_bindings() in the process, since its result is kept: an
  // earlier call from another test would have fixed other values.
  const KeyBindings& first = key_bindings();
  EXPECT_EQ(first.coin, 13u);
  write_ini("[io3]\ncoin=99\ntest=98\n");  // edited after the first use: no effect
  const KeyBindings& later = key_bindings();
  // The same address shows that the kept object is handed out again, not an equal copy.
  EXPECT_EQ(&later, &first);
  EXPECT_EQ(later.coin, 13u);
  EXPECT_EQ(later.test, 49u);
}

TEST_F(InIniDirectory, DefaultsWithoutAFile) {
  // Uses read_key_bindings because key_bindings() could still hold the coin=13 of the test above
  // when both run in one process.
  KeyBindings read = read_key_bindings();
  EXPECT_EQ(read.test, 49u);
  EXPECT_EQ(read.service, 50u);
  EXPECT_EQ(read.coin, 51u);
}

}  // namespace

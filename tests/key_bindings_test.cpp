// The profile reader (GetPrivateProfileIntA on Windows, our own reader natively)
// and the key bindings read through it. The same table runs on both targets, so
// the native reader is held to what Windows does.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "io_context.hpp"
#include "key_bindings.hpp"
#include "platform.hpp"
#include "test_support.hpp"

namespace {

using namespace lumenport;

class InIniDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(directory_.path());
  }
  void TearDown() override { std::filesystem::current_path(previous_); }

  void write_ini(const std::string& text) { testkit::write_file("segatools.ini", text); }
  std::uint32_t coin() { return platform::read_profile_int("io3", "coin", 51, KEY_BINDINGS_FILE); }

  testkit::TempDirectory directory_;
  std::filesystem::path previous_;
};

struct IniCase {
  const char* name;
  const char* file;  // nullptr: no file at all
  std::uint32_t coin;
};

// What GetPrivateProfileIntA returned under Wine for each of these.
const IniCase ini_cases[] = {
    {"plain", "[io3]\ncoin=13\n", 13},
    {"leading blank", "[io3]\ncoin= 13\n", 13},
    {"trailing text", "[io3]\ncoin=13abc\n", 13},
    {"minus one", "[io3]\ncoin=-1\n", 4294967295u},
    {"negative", "[io3]\ncoin=-13\n", 4294967283u},
    {"plus sign", "[io3]\ncoin=+13\n", 13},
    {"hex", "[io3]\ncoin=0x0D\n", 13},
    {"upper-case hex prefix", "[io3]\ncoin=0X0d\n", 0},
    {"negative hex", "[io3]\ncoin=-0x0D\n", 4294967283u},
    {"octal prefix", "[io3]\ncoin=0o17\n", 15},
    {"binary prefix", "[io3]\ncoin=0b101\n", 5},
    {"leading zero is decimal", "[io3]\ncoin=015\n", 15},
    {"not a number", "[io3]\ncoin=abc\n", 0},
    {"sign then blank", "[io3]\ncoin=- 13\n", 0},
    {"empty", "[io3]\ncoin=\n", 51},
    {"blanks only", "[io3]\ncoin=  \n", 51},
    {"trailing blank", "[io3]\ncoin=13 \n", 13},
    {"double quoted", "[io3]\ncoin=\"13\"\n", 13},
    {"single quoted", "[io3]\ncoin='13'\n", 13},
    {"unclosed quote", "[io3]\ncoin=\"13\n", 0},
    {"largest", "[io3]\ncoin=4294967295\n", 4294967295u},
    {"wraps", "[io3]\ncoin=4294967296\n", 0},
    {"wraps far", "[io3]\ncoin=99999999999\n", 1215752191u},
    {"past int", "[io3]\ncoin=2147483648\n", 2147483648u},
    {"fraction", "[io3]\ncoin=13.7\n", 13},
    {"second equals sign", "[io3]\ncoin==13\n", 0},
    {"blanks around equals", "[io3]\ncoin = 13\n", 13},
    {"tabs around equals", "[io3]\ncoin\t=\t13\n", 13},
    {"case of names", "[IO3]\nCOIN=13\n", 13},
    {"key missing", "[io3]\ntest=13\n", 51},
    {"section missing", "[io4]\ncoin=13\n", 51},
    {"file missing", nullptr, 51},
    {"key only in another section", "[io3]\ntest=1\n[other]\ncoin=13\n", 51},
    {"key twice: first wins", "[io3]\ncoin=13\ncoin=14\n", 13},
    {"empty first key wins", "[io3]\ncoin=\ncoin=14\n", 51},
    {"section twice: first wins", "[io3]\ncoin=13\n[io3]\ncoin=14\n", 13},
    {"only the first section counts", "[io3]\ntest=1\n[IO3]\ncoin=14\n", 51},
    {"comment line", "[io3]\n;coin=13\n", 51},
    {"inline comment is part of the value", "[io3]\ncoin=13 ;x\n", 13},
    {"no equals sign", "[io3]\ncoin\n", 51},
    {"crlf", "[io3]\r\ncoin=13\r\n", 13},
    {"cr only", "[io3]\rcoin=13\r", 13},
    {"utf-8 bom", "\xEF\xBB\xBF[io3]\ncoin=13\n", 13},
    {"blanks inside brackets", "[ io3 ]\ncoin=13\n", 13},
    {"indented", "  [io3]\n  coin=13\n", 13},
    {"text after the bracket", "[io3]x\ncoin=13\n", 13},
    {"no closing bracket", "[io3\ncoin=13\n", 51},
    {"key before any section", "coin=13\n[io3]\n", 51},
    {"no final line feed", "[io3]\ncoin=13", 13},
};

TEST_F(InIniDirectory, ProfileIntAgreesWithWindows) {
  for (const IniCase& c : ini_cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove("segatools.ini");
    if (c.file != nullptr) write_ini(c.file);
    EXPECT_EQ(coin(), c.coin);
  }
}

TEST_F(InIniDirectory, OnlyTheFirst29CharactersOfAValueAreRead) {
  write_ini("[io3]\ncoin=" + std::string(27, '0') + "13\n");
  EXPECT_EQ(coin(), 13u);
  write_ini("[io3]\ncoin=" + std::string(28, '0') + "13\n");
  EXPECT_EQ(coin(), 1u);
}

TEST_F(InIniDirectory, BindingsAreReadOnceInTheirOrder) {
  write_ini("[io3]\nservice=0x70\ncoin=13\n");
  KeyBindings read = read_key_bindings();
  EXPECT_EQ(read.test, 49u);
  EXPECT_EQ(read.service, 0x70u);
  EXPECT_EQ(read.coin, 13u);

  const KeyBindings& first = key_bindings();
  EXPECT_EQ(first.coin, 13u);
  write_ini("[io3]\ncoin=99\ntest=98\n");  // edited after the first use: no effect
  const KeyBindings& later = key_bindings();
  EXPECT_EQ(&later, &first);
  EXPECT_EQ(later.coin, 13u);
  EXPECT_EQ(later.test, 49u);
}

TEST_F(InIniDirectory, DefaultsWithoutAFile) {
  KeyBindings read = read_key_bindings();
  EXPECT_EQ(read.test, 49u);
  EXPECT_EQ(read.service, 50u);
  EXPECT_EQ(read.coin, 51u);
}

}  // namespace

// The profile reader (GetPrivateProfileIntA and GetPrivateProfileStringA on
// Windows, our own reader natively), on the host's ini file. The same tables run
// on both targets, so the native reader is held to what Windows does.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ini_directory.hpp"
#include "key_bindings.hpp"
#include "platform.hpp"
#include "test_support.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "windows_stand_in.hpp"
#endif

namespace {

using namespace lumenport;
using testkit::InIniDirectory;

struct IniCase {
  const char* name;
  std::optional<std::string> file;  // nullopt: no file at all
  std::uint32_t coin;
};

// `text` as UTF-16 bytes after a byte-order mark, little-endian unless asked.
std::string utf16(std::u16string_view text, bool big_endian = false) {
  std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t unit : text) {
    char low = static_cast<char>(unit & 0xFF), high = static_cast<char>(unit >> 8);
    bytes += big_endian ? high : low;
    bytes += big_endian ? low : high;
  }
  return bytes;
}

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
    {"file missing", std::nullopt, 51},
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
    {"utf-8 bom, section further in", "\xEF\xBB\xBF[other]\na=1\n[io3]\ncoin=13\n", 13},
    {"utf-8 bom twice", "\xEF\xBB\xBF\xEF\xBB\xBF[io3]\ncoin=13\n", 51},
    {"utf-8 bom, no-break space before key", "\xEF\xBB\xBF[io3]\n\xC2\xA0" "coin=13\n", 51},
    {"utf-16le bom", utf16(u"[io3]\r\ncoin=13\r\n"), 13},
    {"utf-16le bom, section and key further in",
     utf16(u"[\u00e9t\u00e9]\r\nx=\u00e9\r\n[io3]\r\ntest=1\r\ncoin=13\r\n"), 13},
    {"utf-16le bom, only the first section counts", utf16(u"[io3]\ntest=1\n[IO3]\ncoin=14\n"), 51},
    {"utf-16le bom, odd final byte", utf16(u"[io3]\ncoin=13\n") + "x", 13},
    {"utf-16le bom, closing bracket twice", utf16(u"[io3]]\ncoin=13\n"), 51},
    {"utf-16le bom, vertical tab before key", utf16(u"[io3]\n\vcoin=13\n"), 13},
    {"utf-16le bom, no-break space before key", utf16(u"[io3]\n\u00A0coin=13\n"), 51},
    {"utf-16le bom, lone surrogate in another key", utf16(u"[io3]\n\xD800x=1\ncoin=13\n"), 13},
    {"utf-16le bom, fullwidth digits", utf16(u"[io3]\ncoin=\uFF11\uFF13\n"), 0},
    {"utf-16le bom only", "\xFF\xFE", 51},
    {"utf-16le without bom", utf16(u"[io3]\r\ncoin=13\r\n").substr(2), 51},
    {"utf-16be bom", utf16(u"[io3]\r\ncoin=13\r\n", true), 13},
    {"utf-16be bom before ansi text", "\xFE\xFF[io3]\ncoin=13\n", 51},
    {"closing bracket twice", "[io3]]\ncoin=13\n", 51},
    {"text between two closing brackets", "[io3]x]\ncoin=13\n", 51},
    {"opening bracket twice", "[[io3]\ncoin=13\n", 51},
    {"vertical tab before key", "[io3]\n\vcoin=13\n", 13},
    {"form feed before key", "[io3]\n\fcoin=13\n", 13},
    {"ctrl-z before key", "[io3]\n\x1A" "coin=13\n", 13},
    {"other control before key", "[io3]\n\x1C" "coin=13\n", 51},
    {"no-break space before key", "[io3]\n\xA0" "coin=13\n", 51},
    {"vertical tab after key", "[io3]\ncoin\v=13\n", 13},
    {"form feed around quoted value", "[io3]\ncoin=\f\"13\"\f\n", 13},
    {"vertical tab only", "[io3]\ncoin=\v\n", 51},
    {"ctrl-z only", "[io3]\ncoin=\x1A\n", 51},
    {"other control only", "[io3]\ncoin=\x1C\n", 0},
    {"vertical tab inside brackets", "[\vio3\v]\ncoin=13\n", 13},
    {"vertical tab before section", "\v[io3]\ncoin=13\n", 13},
    {"vertical tab before the next section", "[io3]\n\v[io4]\ncoin=13\n", 51},
};

TEST_F(InIniDirectory, ProfileIntAgreesWithWindows) {
  for (const IniCase& c : ini_cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove("segatools.ini");
    if (c.file) write_ini(*c.file);
    EXPECT_EQ(coin(), c.coin);
  }
}

struct StringCase {
  const char* name;
  std::optional<std::string> file;
  std::string value;  // of [chuniio] path
};

// The host's DLL setting, read as GetPrivateProfileStringA reads it.
const StringCase string_cases[] = {
    {"plain", "[chuniio]\npath=lumenport.dll\n", "lumenport.dll"},
    {"blanks around", "[chuniio]\npath =  lumenport.dll \t\n", "lumenport.dll"},
    {"a folder and backslashes", "[chuniio]\npath=C:\\Games\\io\\lumenport.dll\n", "C:\\Games\\io\\lumenport.dll"},
    {"double quoted", "[chuniio]\npath=\" lumenport.dll \"\n", " lumenport.dll "},
    {"single quoted", "[chuniio]\npath='lumenport.dll'\n", "lumenport.dll"},
    {"unclosed quote", "[chuniio]\npath=\"lumenport.dll\n", "\"lumenport.dll"},
    {"an equals sign in the value", "[chuniio]\npath=a=b.dll\n", "a=b.dll"},
    {"inline comment is part of the value", "[chuniio]\npath=a.dll ;x\n", "a.dll ;x"},
    {"empty", "[chuniio]\npath=\n", ""},
    {"key missing", "[chuniio]\npath32=a.dll\n", ""},
    {"section missing", "[io3]\npath=a.dll\n", ""},
    {"file missing", std::nullopt, ""},
    {"case of names", "[CHUNIIO]\nPATH=a.dll\n", "a.dll"},
    {"key twice: first wins", "[chuniio]\npath=a.dll\npath=b.dll\n", "a.dll"},
    {"only the first section counts", "[chuniio]\nx=1\n[chuniio]\npath=b.dll\n", ""},
    {"crlf", "[chuniio]\r\npath=a.dll\r\n", "a.dll"},
    {"utf-16le bom", utf16(u"[chuniio]\r\npath=a.dll\r\n"), "a.dll"},
};

TEST_F(InIniDirectory, ProfileStringAgreesWithWindows) {
  for (const StringCase& c : string_cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove("segatools.ini");
    if (c.file) write_ini(*c.file);
    EXPECT_EQ(platform::read_profile_string("chuniio", "path", KEY_BINDINGS_FILE), c.value);
  }
}

TEST_F(InIniDirectory, SectionNamesAgreeWithWindows) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"in the file's order, trimmed, as written",
       "; [comment]\n[io 3]\nx=1\n[ chuniio ]\n[IO3]x\n[no closing bracket\n", {"io 3", "chuniio", "IO3"}},
      {"none", "x=1\n", {}},
      {"file missing", std::nullopt, {}},
      {"utf-16le bom", utf16(u"[io_3]\r\n[oi3]\r\n"), {"io_3", "oi3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove("segatools.ini");
    if (c.file) write_ini(*c.file);
    EXPECT_EQ(platform::profile_section_names(KEY_BINDINGS_FILE), c.names);
  }
}

#if !defined(_WIN32)
// Natively the path may name anything. Only a regular file (or a link to one) is
// read, so nothing can block the first poll or fill memory, and nothing throws.
struct OddFileCase {
  const char* name;
  int (*make)();  // creates segatools.ini; 0 on success
  std::uint32_t coin;
};

const OddFileCase odd_file_cases[] = {
    {"fifo without a writer", [] { return mkfifo("segatools.ini", 0600); }, 51},
    {"link to /dev/zero", [] { return symlink("/dev/zero", "segatools.ini"); }, 51},
    {"link to /dev/null", [] { return symlink("/dev/null", "segatools.ini"); }, 51},
    {"directory", [] { return mkdir("segatools.ini", 0700); }, 51},
    {"link to a regular file",
     [] {
       testkit::write_file("real.ini", "[io3]\ncoin=13\n");
       return symlink("real.ini", "segatools.ini");
     },
     13},
};

TEST_F(InIniDirectory, OnlyRegularFilesAreRead) {
  for (const OddFileCase& c : odd_file_cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.make(), 0);
    auto reading = std::async(std::launch::async, [this] { return coin(); });
    if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the reader is blocked";
      // A writer that comes and goes lets a reader waiting on a FIFO see its end.
      int fifo = open("segatools.ini", O_RDWR | O_NONBLOCK);
      if (fifo >= 0) close(fifo);
    }
    std::uint32_t read = 0;
    EXPECT_NO_THROW(read = reading.get());
    EXPECT_EQ(read, c.coin);
    std::filesystem::remove("segatools.ini");
    std::filesystem::remove("real.ini");
  }
}

TEST_F(InIniDirectory, AFileLargerThanTheLimitCountsAsMissing) {
  const std::string start = "[io3]\ncoin=13\n";
  write_ini(start + std::string(platform::PROFILE_FILE_LIMIT - start.size(), '\n'));
  EXPECT_EQ(coin(), 13u);
  write_ini(start + std::string(platform::PROFILE_FILE_LIMIT - start.size() + 1, '\n'));
  EXPECT_EQ(coin(), 51u);
}
#endif

TEST_F(InIniDirectory, OnlyTheFirst29CharactersOfAValueAreRead) {
  write_ini("[io3]\ncoin=" + std::string(27, '0') + "13\n");
  EXPECT_EQ(coin(), 13u);
  write_ini("[io3]\ncoin=" + std::string(28, '0') + "13\n");
  EXPECT_EQ(coin(), 1u);
}

}  // namespace

// --check's judgement of one DLL the host setting names, on both targets
// (under Wine for Windows): versions compared as versions, the exports and the
// headers a host needs, the key's and the system's bitness, and the value read
// and resolved as the host reads and resolves it (the code page, a value too
// long, the \\?\, \\.\ and UNC forms, the loader's search for a bare name).
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host_dll.hpp"
#include "lumenport_version.hpp"
#include "os.hpp"
#include "pe_fixture.hpp"
#include "platform.hpp"
#include "test_support.hpp"

namespace {

using namespace lumenport;
using panel::HostKey;
using panel::HostValue;
using panel::KeyFinding;
using panel::Outcome;
using panel::VersionOrder;
using paneltest::PeSpec;
namespace os = panel::os;

const std::string VERSION = LUMENPORT_VERSION_AND_COMMIT;
constexpr HostKey PATH{"path", 0};
constexpr HostKey PATH32{"path32", 32};
constexpr HostKey PATH64{"path64", 64};
const std::string SET_PATH32 = "Set path32=lumenport.dll in the [chuniio] section of segatools.ini.";

TEST(HostDllVersions, CompareAsVersions) {
  struct Case {
    const char* dll;
    const char* panel;
    VersionOrder order;
  };
  const Case cases[] = {
      {"0.10.0 (commit 0123456789ab)", "0.9.0 (commit ba9876543210)", VersionOrder::Newer},
      {"0.9.0 (commit 0123456789ab)", "0.10.0 (commit ba9876543210)", VersionOrder::Older},
      {"1.0.0", "0.99.99", VersionOrder::Newer},
      {"0.1.0 (commit 0123456789ab)", "0.1.0 (commit ba9876543210)", VersionOrder::OtherBuild},
      {"0.1 (commit 0123456789ab)", "0.1.0 (commit ba9876543210)", VersionOrder::OtherBuild},
      {"0.1.0 (commit 0123456789ab)", "0.1.0 (commit 0123456789ab)", VersionOrder::Same},
      {"0.1.0.1", "0.1.0 (commit ba9876543210)", VersionOrder::Newer},
      {"0.2.0-rc1", "0.1.0 (commit ba9876543210)", VersionOrder::Unknown},
      {"", "0.1.0 (commit ba9876543210)", VersionOrder::Unknown},
      {"1.2.3.4.5", "0.1.0", VersionOrder::Unknown},
      {"12345678901.0", "0.1.0", VersionOrder::Unknown},
      {"v0.1.0", "0.1.0", VersionOrder::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dll) + " against " + c.panel);
    EXPECT_EQ(panel::compare_versions(c.dll, c.panel), c.order);
  }
}

// What --host says of the DLL it loaded: nothing for this panel's own or for
// another product's.
TEST(HostDllVersions, NoteWhatHostSaysOfAnotherVersion) {
  auto note = [](std::optional<std::string> name, std::optional<std::string> version, int bits = 32) {
    panel::PeFacts facts;
    facts.status = panel::PeStatus::Dll;
    facts.bits = bits;
    facts.product_name = std::move(name);
    facts.product_version = std::move(version);
    return panel::version_note(facts, "x.dll");
  };
  EXPECT_EQ(note("lumenport", VERSION), "");
  EXPECT_EQ(note("segatools", "0.0.1"), "");
  EXPECT_EQ(note(std::nullopt, std::nullopt), "");
  EXPECT_EQ(note("lumenport", "0.0.9 (commit 0123456789ab)", 64),
            "x.dll is lumenport 0.0.9 (commit 0123456789ab), older than this panel's " + VERSION +
                ": copy lumenport_x64.dll from this panel's zip into the game's folder");
  EXPECT_EQ(note("lumenport", "0.10.0 (commit 0123456789ab)"),
            "x.dll is lumenport 0.10.0 (commit 0123456789ab), newer than this panel's " + VERSION +
                ": use the panel of the DLL's zip, which knows it");
  EXPECT_EQ(note("lumenport", LUMENPORT_VERSION " (commit 000000000000)"),
            "x.dll is lumenport " LUMENPORT_VERSION " (commit 000000000000), another build of the same version as "
            "this panel's " + VERSION + ": use the DLL and the panel of one zip");
}

// The finding for a value, in a game folder of the test's own (the current one).
class HostDll : public ::testing::Test {
 protected:
  HostDll() : before_(std::filesystem::current_path()) { std::filesystem::current_path(folder_.path()); }
  ~HostDll() override { std::filesystem::current_path(before_); }

  // A DLL in the game's folder; `name` is UTF-8.
  void write_dll(const std::string& name, const PeSpec& spec) {
    std::ofstream(os::path_of(name), std::ios::binary) << paneltest::pe_image(spec);
  }
  void write_ini(const std::string& bytes) { std::ofstream("segatools.ini", std::ios::binary) << bytes; }

  // The path the host's load takes for a name in the game's folder.
  static std::string here(const std::string& name) {
    return os::utf8_of(std::filesystem::current_path() / os::path_of(name));
  }

  static KeyFinding judge(const HostKey& key, const std::string& value) {
    return panel::check_host_key(key, HostValue{value, false});
  }

  testkit::TempDirectory folder_;
  std::filesystem::path before_;
};

struct JudgedRow {
  const char* name;
  HostKey key;
  std::string value;
  std::optional<PeSpec> dll;  // written as the value names it
  Outcome outcome;
  std::string detail;
  std::string advice;  // empty for a pass
};

// What the panel's DLLs are judged for, whatever the system: rows that hold in
// a 32-bit and a 64-bit Windows alike, and natively.
TEST_F(HostDll, JudgesWhatTheHostNeedsOfTheFile) {
  std::vector<std::string> without_leds = paneltest::host_exports();
  std::erase_if(without_leds, [](const std::string& name) { return name.starts_with("chuni_io_led_"); });
  const std::string copy32 = "Copy lumenport.dll from lumenport's zip into the game's folder again";
  const std::vector<JudgedRow> rows = {
      {"lumenport of this panel", PATH32, "lumenport.dll", PeSpec{.product_version = VERSION}, Outcome::Passed,
       "path32=lumenport.dll: lumenport " + VERSION + ", 32-bit", ""},
      // The exports.
      {"another DLL without the host's functions", PATH32, "other.dll",
       PeSpec{.product_name = "other", .product_version = "1.0", .exports = std::vector<std::string>{"DllMain"}},
       Outcome::Failed,
       "path32=other.dll: a 32-bit DLL, without any of the ten chuni_io_* functions a host takes: no I/O DLL of "
       "this game",
       SET_PATH32},
      {"lumenport's version resource without an export table", PATH32, "lumenport.dll",
       PeSpec{.product_version = VERSION, .exports = std::nullopt}, Outcome::Failed,
       "path32=lumenport.dll: lumenport " + VERSION +
           ", 32-bit, without any of the ten chuni_io_* functions a host takes: no I/O DLL of this game",
       copy32 + "."},
      {"two of the ten missing", PATH32, "lumenport.dll",
       PeSpec{.product_version = VERSION, .exports = without_leds}, Outcome::Failed,
       "path32=lumenport.dll: lumenport " + VERSION +
           ", 32-bit, without functions a host takes: chuni_io_led_init, chuni_io_led_set_colors",
       copy32 + "."},
      {"a .NET DLL", PATH32, "lumenport.dll", PeSpec{.product_version = VERSION, .exports = std::nullopt, .clr = true},
       Outcome::Failed,
       "path32=lumenport.dll: a .NET DLL (its code runs on the CLR), which exports no function a host can call",
       SET_PATH32},
      // The machine type against the header.
      {"x64's machine type with a 32-bit header", PATH32, "lumenport.dll",
       PeSpec{.machine = 0x8664, .product_version = VERSION}, Outcome::Failed,
       "path32=lumenport.dll: a machine type that does not match its header (0x8664 with a 32-bit header): the "
       "file is damaged",
       copy32 + ", or set path32=lumenport.dll in the [chuniio] section of segatools.ini."},
      {"x86's machine type with a 64-bit header", PATH64, "lumenport_x64.dll",
       PeSpec{.machine = 0x014C, .pe32_plus = true, .product_version = VERSION}, Outcome::Failed,
       "path64=lumenport_x64.dll: a machine type that does not match its header (0x014C with a 64-bit header): the "
       "file is damaged",
       "Copy lumenport_x64.dll from lumenport's zip into the game's folder again, or set "
       "path64=lumenport_x64.dll in the [chuniio] section of segatools.ini."},
      {"ARM64", PATH64, "lumenport_x64.dll", PeSpec{.machine = 0xAA64, .pe32_plus = true, .product_version = VERSION},
       Outcome::Failed, "path64=lumenport_x64.dll: a DLL for another processor (machine 0xAA64), not x86 or x64",
       "Set path64=lumenport_x64.dll in the [chuniio] section of segatools.ini."},
      // The key's bitness.
      {"path64 naming the 32-bit DLL", PATH64, "lumenport.dll", PeSpec{.product_version = VERSION}, Outcome::Failed,
       "path64=lumenport.dll: path64 must name the 64-bit DLL, lumenport_x64.dll; this is the 32-bit one",
       "Set path64=lumenport_x64.dll in the [chuniio] section of segatools.ini."},
      {"path32 naming the 64-bit DLL", PATH32, "lumenport_x64.dll",
       PeSpec{.machine = 0x8664, .pe32_plus = true, .product_version = VERSION}, Outcome::Failed,
       "path32=lumenport_x64.dll: path32 must name the 32-bit DLL, lumenport.dll; this is the 64-bit one",
       SET_PATH32},
      // Versions.
      {"an older lumenport", PATH32, "lumenport.dll", PeSpec{.product_version = "0.0.9 (commit 0123456789ab)"},
       Outcome::Warning,
       "path32=lumenport.dll: lumenport 0.0.9 (commit 0123456789ab), 32-bit, older than this panel's " + VERSION,
       "Copy lumenport.dll from the panel's zip into the game's folder: the panel's is newer."},
      {"a newer lumenport", PATH32, "lumenport.dll", PeSpec{.product_version = "0.10.0 (commit 0123456789ab)"},
       Outcome::Warning,
       "path32=lumenport.dll: lumenport 0.10.0 (commit 0123456789ab), 32-bit, newer than this panel's " + VERSION,
       "This panel is older than the DLL: use the lumenport-panel of the DLL's zip, which knows it."},
      {"another build of this version", PATH32, "lumenport.dll",
       PeSpec{.product_version = LUMENPORT_VERSION " (commit 000000000000)"}, Outcome::Warning,
       "path32=lumenport.dll: lumenport " LUMENPORT_VERSION " (commit 000000000000), 32-bit, another build of the "
       "same version as this panel's " + VERSION,
       "Use the DLL and the panel of one zip: copy lumenport.dll from the panel's zip into the game's folder again."},
      {"a version this panel cannot read", PATH32, "lumenport.dll", PeSpec{.product_version = "tomorrow's"},
       Outcome::Warning, "path32=lumenport.dll: lumenport tomorrow's, 32-bit, not this panel's " + VERSION,
       "Use the DLL and the panel of one release: copy lumenport.dll from the panel's zip into the game's folder "
       "again."},
  };
  for (const JudgedRow& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& entry : std::filesystem::directory_iterator(".")) std::filesystem::remove_all(entry.path());
    if (row.dll) write_dll(row.value, *row.dll);
    const KeyFinding found = judge(row.key, row.value);
    EXPECT_EQ(found.outcome, row.outcome);
    EXPECT_EQ(found.detail, row.detail);
    EXPECT_EQ(found.advice, row.advice);
    EXPECT_EQ(found.file, here(row.value));
  }
}

// A value is named as written, and judged as the host takes it.
TEST_F(HostDll, NamesTheValueAsWrittenAndAsResolved) {
  // Windows reads no comment after a value: the file looked for has the ; in its name.
  const std::string commented = "lumenport.dll ;the 32-bit one";
  KeyFinding found = judge(PATH, commented);
  EXPECT_EQ(found.outcome, Outcome::Failed);
  EXPECT_EQ(found.file, here(commented));
  EXPECT_EQ(found.detail, "path=" + commented + ": " + here(commented) + " not found (a bare name is looked up in " +
                              os::BARE_NAME_SEARCH + "); the ; and what follows it are part of the value: Windows "
                              "reads no comment after a value");
  EXPECT_TRUE(found.advice.starts_with("Put the comment on a line of its own. Copy the DLL")) << found.advice;

  // A value that filled the reader's buffer is not judged as a path.
  found = panel::check_host_key(PATH32, HostValue{"C:\\" + std::string(32764, 'a'), true});
  EXPECT_EQ(found.outcome, Outcome::Failed);
  EXPECT_EQ(found.detail, "path32=C:\\" + std::string(57, 'a') +
                              "...: the value is too long: it fills the 32767 characters the panel reads, far more "
                              "than any path to a DLL");
  EXPECT_EQ(found.advice, SET_PATH32);
  EXPECT_EQ(found.file, "");
}

// How the reader tells a value that fills its buffer: one of 32,767 units and
// a longer one come back alike, cut to that length.
TEST_F(HostDll, AValueThatFillsTheReadersBufferIsTooLong) {
  struct Case {
    std::size_t length;
    bool filled;
  };
  for (const Case c : {Case{32766, false}, Case{32767, true}, Case{33000, true}}) {
    SCOPED_TRACE(c.length);
    write_ini("[chuniio]\r\npath=C:\\" + std::string(c.length - 3, 'a') + "\r\n");
    const HostValue value = panel::read_host_value("chuniio", "path", ".\\segatools.ini");
    EXPECT_EQ(value.filled, c.filled);
    EXPECT_EQ(value.text.size(), std::min<std::size_t>(c.length, 32767));
    // The one that fits is judged as a path (which names no file).
    const KeyFinding found = panel::check_host_key(PATH, value);
    EXPECT_EQ(found.outcome, Outcome::Failed);
    EXPECT_EQ(found.detail.find(": the value is too long: ") != std::string::npos, c.filled) << found.detail.substr(0, 100);
  }
}

// A game folder outside ASCII, as Japanese players' are, read and named as the
// host reads it: natively the file's bytes (UTF-8) as they are; on Windows the
// wide call's text, here from a file in UTF-16 with its byte-order mark.
TEST_F(HostDll, ReadsAFolderOutsideAsciiAsTheHostDoes) {
  struct Case {
    const char* name;
    std::string folder;  // UTF-8
  };
  const Case cases[] = {{"Japanese", "\xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0"},  // ゲーム
                        {"Cyrillic", "\xD0\x98\xD0\xB3\xD1\x80\xD1\x8B"}};     // Игры
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directory(os::path_of(c.folder));
    write_dll(c.folder + "/lumenport.dll", {.product_version = VERSION});
    const std::string value = c.folder + "\\lumenport.dll";
#if defined(_WIN32)
    // UTF-16LE after its byte-order mark, whatever the code page.
    std::wstring text = L"[chuniio]\r\npath32=" + std::filesystem::path(os::path_of(value)).wstring() + L"\r\n";
    std::string bytes = "\xFF\xFE";
    for (wchar_t unit : text) bytes += std::string{static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
    write_ini(bytes);
#else
    write_ini("[chuniio]\npath32=" + value + "\n");
#endif
    const HostValue read = panel::read_host_value("chuniio", "path32", ".\\segatools.ini");
    EXPECT_EQ(read.text, value);
    const KeyFinding found = panel::check_host_key(PATH32, read);
    EXPECT_EQ(found.outcome, Outcome::Passed) << found.detail;
    EXPECT_EQ(found.detail, "path32=" + value + ": lumenport " + VERSION + ", 32-bit");
#if defined(_WIN32)
    EXPECT_EQ(found.file, here(value));
#else
    EXPECT_EQ(found.file, here(c.folder + "/lumenport.dll"));
#endif
  }
}

#if defined(_WIN32)
// The system's bitness, from what Windows tells every process in its
// environment: a 32-bit process of a 64-bit Windows sees PROCESSOR_ARCHITEW6432.
int expected_system_bits() {
  const char* emulated = std::getenv("PROCESSOR_ARCHITEW6432");
  const char* own = std::getenv("PROCESSOR_ARCHITECTURE");
  const std::string machine = emulated != nullptr ? emulated : own != nullptr ? own : "";
  return machine == "AMD64" || machine == "ARM64" || machine == "IA64" ? 64 : 32;
}

// A 64-bit DLL in a 32-bit Windows (Wine's win32 prefix) fails; in a 64-bit
// one (the win64 prefix) it passes.
TEST_F(HostDll, A64BitDllFailsInA32BitWindows) {
  ASSERT_EQ(os::system_bits(), expected_system_bits());
  const bool windows32 = expected_system_bits() == 32;
  write_dll("lumenport_x64.dll", {.machine = 0x8664, .pe32_plus = true, .product_version = VERSION});
  struct Case {
    HostKey key;
    std::string advice;
  };
  const Case cases[] = {
      {PATH,
       "Set path=lumenport.dll in the [chuniio] section of segatools.ini: this Windows runs 32-bit games only, and "
       "lumenport_x64.dll is for 64-bit Windows only."},
      {PATH64,
       "A 32-bit Windows runs no 64-bit game process: on this Windows the game runs in 32 bits with lumenport.dll "
       "(path=lumenport.dll, or path32=lumenport.dll)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.key);
    const KeyFinding found = judge(c.key, "lumenport_x64.dll");
    const std::string setting = std::string(c.key.key) + "=lumenport_x64.dll: lumenport " + VERSION + ", 64-bit";
    if (windows32) {
      EXPECT_EQ(found.outcome, Outcome::Failed);
      EXPECT_EQ(found.detail, setting + ", and this Windows is 32-bit: it cannot load a 64-bit DLL");
      EXPECT_EQ(found.advice, c.advice);
    } else {
      EXPECT_EQ(found.outcome, Outcome::Passed) << found.detail;
      EXPECT_TRUE(found.detail.starts_with(setting)) << found.detail;
    }
  }
}

// The forms std::filesystem takes for a path without a drive (\\?\, \\.\, UNC)
// are the loader's: they load from where they say, and are named as written.
TEST_F(HostDll, TakesPathsAsTheLoaderTakesThem) {
  write_dll("lumenport.dll", {.product_version = VERSION});
  std::filesystem::create_directory("io");
  write_dll("io/lumenport.dll", {.product_version = VERSION});
  const std::string whole = here("lumenport.dll");  // Z:\...\lumenport.dll
  ASSERT_EQ(whole.find(":\\"), 1u) << whole;
  struct Case {
    const char* name;
    std::string value;
    Outcome outcome;
    std::string file;
  };
  const Case cases[] = {
      {"\\\\?\\ before a whole path", "\\\\?\\" + whole, Outcome::Passed, "\\\\?\\" + whole},
      {"\\\\.\\ before a whole path", "\\\\.\\" + whole, Outcome::Passed, "\\\\.\\" + whole},
      {"a UNC path", "\\\\server\\share\\lumenport.dll", Outcome::Failed, "\\\\server\\share\\lumenport.dll"},
      {"a folder and forward slashes", "io/lumenport.dll", Outcome::Passed, here("io\\lumenport.dll")},
      {"dots in the folder", "io\\..\\io\\.\\lumenport.dll", Outcome::Passed, here("io\\lumenport.dll")},
      {"a bare name without its extension", "lumenport", Outcome::Passed, whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KeyFinding found = judge(PATH32, c.value);
    EXPECT_EQ(found.outcome, c.outcome) << found.detail;
    EXPECT_EQ(found.file, c.file);
    if (c.outcome == Outcome::Passed) {
      EXPECT_EQ(found.detail, "path32=" + c.value + ": lumenport " + VERSION + ", 32-bit");
    } else {
      EXPECT_EQ(found.detail, "path32=" + c.value + ": " + c.file + " not found");
    }
  }
}

// A bare name not in the game's folder is where the loader's search finds it.
TEST_F(HostDll, ABareNameFollowsTheLoadersSearch) {
  std::filesystem::create_directory("tools");
  write_dll("tools/elsewhere.dll", {.product_version = VERSION});
  const std::string tools = here("tools");
  wchar_t saved[32767];
  const DWORD length = GetEnvironmentVariableW(L"PATH", saved, 32767);
  ASSERT_GT(length, 0u);
  ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", (os::path_of(tools).wstring() + L";" + saved).c_str()));
  const KeyFinding found = judge(PATH32, "elsewhere.dll");
  const KeyFinding missing = judge(PATH32, "nowhere.dll");
  SetEnvironmentVariableW(L"PATH", saved);
  EXPECT_EQ(found.outcome, Outcome::Passed) << found.detail;
  EXPECT_EQ(found.file, tools + "\\elsewhere.dll");
  EXPECT_EQ(found.detail, "path32=elsewhere.dll: lumenport " + VERSION + ", 32-bit (found by the loader's search: " +
                              tools + "\\elsewhere.dll)");
  EXPECT_EQ(missing.outcome, Outcome::Failed);
  EXPECT_EQ(missing.detail, "path32=nowhere.dll: " + here("nowhere.dll") +
                                " not found (a bare name is looked up in the game's folder first, then the system's "
                                "folder, the Windows folder and PATH)");
}

// An ini in the ANSI code page, as most players' is: read as the host's wide
// call reads it. Wine takes the code page from the Unix locale; the test runs
// again with LC_ALL=ja_JP.UTF-8 (932) and ru_RU.UTF-8 (1251), and skips in
// other code pages.
TEST_F(HostDll, ReadsAnIniInTheAnsiCodePage) {
  struct Case {
    unsigned code_page;
    std::string folder;   // UTF-8
    std::string encoded;  // in the code page
  };
  // 表示 holds the byte 0x5C, a backslash, in its code page's form.
  const Case cases[] = {
      {932, "\xE8\xA1\xA8\xE7\xA4\xBA\\\xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0", "\x95\x5C\x8E\xA6\\\x83\x51\x81\x5B\x83\x80"},
      {1251, "\xD0\x98\xD0\xB3\xD1\x80\xD1\x8B", "\xC8\xE3\xF0\xFB"},
  };
  const unsigned code_page = GetACP();
  // Set in the runs made for a code page: that one must be in force.
  if (const char* wanted = std::getenv("LUMENPORT_TEST_CODE_PAGE")) {
    ASSERT_EQ(std::to_string(code_page), wanted);
  }
  bool tried = false;
  for (const Case& c : cases) {
    if (c.code_page != code_page) continue;
    tried = true;
    // Each level in turn: MinGW's create_directories fails on a relative path of two.
    for (std::size_t at = c.folder.find('\\'); at != std::string::npos; at = c.folder.find('\\', at + 1)) {
      std::filesystem::create_directory(os::path_of(c.folder.substr(0, at)));
    }
    std::filesystem::create_directory(os::path_of(c.folder));
    write_dll(c.folder + "\\lumenport.dll", {.product_version = VERSION});
    write_ini("[chuniio]\r\npath32=" + c.encoded + "\\lumenport.dll\r\n");
    const HostValue read = panel::read_host_value("chuniio", "path32", ".\\segatools.ini");
    EXPECT_EQ(read.text, c.folder + "\\lumenport.dll");
    const KeyFinding found = panel::check_host_key(PATH32, read);
    EXPECT_EQ(found.outcome, Outcome::Passed) << found.detail;
    EXPECT_EQ(found.file, here(c.folder + "\\lumenport.dll"));
  }
  if (!tried) GTEST_SKIP() << "code page " << code_page << ": none of the cases' own";
}
#endif

}  // namespace

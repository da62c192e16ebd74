// The PE, export-table and version-resource reader: well-formed fixtures of
// each kind, every truncation and every overwritten byte of one (never a read
// past the file, never a read of more than a bounded amount), hostile fields,
// what stands at a path, and the DLLs this project builds.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "lumenport_version.hpp"
#include "pe_file.hpp"
#include "pe_fixture.hpp"
#include "test_support.hpp"

namespace {

using namespace lumenport;
using panel::PeFacts;
using panel::PeStatus;
using paneltest::PeLayout;
using paneltest::PeSpec;

// What the reader asked of an image in memory.
struct Reads {
  // Counts refused requests too, because the reader callback adds to it before it checks the
  // range.
  std::size_t calls = 0;
  // Sums the sizes asked for, not the bytes delivered, so one oversized request breaks a test's
  // byte limit even when it is turned down.
  std::uint64_t bytes = 0;
  // Once set it stays set, so each image needs a fresh Reads.
  bool past_end = false;
};

// Runs the reader over a string as if it were a file. The callback stands in for the file read,
// and the string's length is passed as the file's size, so a shortened string acts as a truncated
// file. Callers that don't care about the bookkeeping leave out the second argument, and the
// counts go to a local.
PeFacts read_image(const std::string& image, Reads* reads = nullptr) {
  Reads local;
  Reads& r = reads != nullptr ? *reads : local;
  auto read = [&](std::uint64_t offset, void* to, std::size_t size) {
    ++r.calls;
    r.bytes += size;
    // Written without adding offset and size, since a sum near the top of 64 bits could wrap and
    // pass. The first half keeps the subtraction from going below zero. With a 12-byte image,
    // offset 10 and size 4, 4 is more than the 2 bytes left, so the request is refused.
    if (offset > image.size() || size > image.size() - offset) {
      r.past_end = true;
      return false;
    }
    std::memcpy(to, image.data() + offset, size);
    return true;
  };
  return panel::read_pe(read, image.size());
}

// Little-endian, as PE fields are: 0x9000 is stored as 00 90 00 00. It overwrites bytes in place
// and never grows the image, so all four must already exist.
void put32(std::string& image, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) image[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}
void put16(std::string& image, std::size_t at, std::uint16_t value) {
  image[at] = static_cast<char>(value & 0xFF);
  image[at + 1] = static_cast<char>(value >> 8);
}

const std::string VERSION = LUMENPORT_VERSION_AND_COMMIT;

// Each row gives a fixture spec and the facts expected from it. Fields a spec leaves out keep the
// PeSpec defaults: machine 0x014C, a DLL, product name "lumenport", the ten host exports and no
// product version.
TEST(PeFile, ReadsWhatEachKindOfImageSays) {
  using Names = std::vector<std::string>;
  const Names host = paneltest::host_exports();
  struct Case {
    const char* name;
    PeSpec spec;
    PeStatus status;
    std::uint16_t machine;
    int bits;
    // Empty means the image doesn't carry the string, which the test keeps apart from an empty
    // string.
    std::optional<std::string> product_name;
    std::optional<std::string> product_version;
    Names exports;
    bool clr;
  };
  // For "no version resource" the fixture leaves the version's bytes in the file and only changes
  // the root entry's type from 16 to 24, so the reader must go by the resource directory and not
  // by finding the text. In the last row "z" follows the 256-byte name, which shows that an
  // overlong name is skipped and doesn't end the list.
  const std::vector<Case> cases = {
      {"32-bit lumenport", {.product_version = VERSION}, PeStatus::Dll, 0x014C, 32, "lumenport", VERSION, host, false},
      {"64-bit lumenport", {.machine = 0x8664, .pe32_plus = true, .product_version = "0.0.9 (commit 0123456789ab)"},
       PeStatus::Dll, 0x8664, 64, "lumenport", "0.0.9 (commit 0123456789ab)", host, false},
      {"a program", {.dll = false, .product_version = VERSION, .exports = std::nullopt}, PeStatus::Program, 0x014C,
       32, "lumenport", VERSION, {}, false},
      {"another product", {.product_name = "segatools", .product_version = "1.0"}, PeStatus::Dll, 0x014C, 32,
       "segatools", "1.0", host, false},
      {"no product name", {.product_name = std::nullopt, .product_version = std::nullopt}, PeStatus::Dll, 0x014C, 32,
       std::nullopt, std::nullopt, host, false},
      {"no version resource", {.version_resource = false, .product_version = VERSION}, PeStatus::Dll, 0x014C, 32,
       std::nullopt, std::nullopt, host, false},
      {"ARM64", {.machine = 0xAA64, .pe32_plus = true, .product_version = std::nullopt}, PeStatus::Dll, 0xAA64, 64,
       "lumenport", std::nullopt, host, false},
      {"no export table", {.product_version = VERSION, .exports = std::nullopt}, PeStatus::Dll, 0x014C, 32,
       "lumenport", VERSION, {}, false},
      {"other exports, in the table's order", {.product_version = VERSION, .exports = Names{"b", "a", "DllMain"}},
       PeStatus::Dll, 0x014C, 32, "lumenport", VERSION, {"b", "a", "DllMain"}, false},
      {"a .NET DLL", {.product_version = VERSION, .exports = std::nullopt, .clr = true}, PeStatus::Dll, 0x014C, 32,
       "lumenport", VERSION, {}, true},
      {"a name of 255 bytes, one of 256 left out",
       {.product_version = VERSION, .exports = Names{std::string(255, 'x'), std::string(256, 'y'), "z"}},
       PeStatus::Dll, 0x014C, 32, "lumenport", VERSION, {std::string(255, 'x'), "z"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PeFacts facts = read_image(paneltest::pe_image(c.spec));
    EXPECT_EQ(facts.status, c.status);
    EXPECT_EQ(facts.machine, c.machine);
    EXPECT_EQ(facts.bits, c.bits);
    EXPECT_EQ(facts.product_name, c.product_name);
    EXPECT_EQ(facts.product_version, c.product_version);
    EXPECT_EQ(facts.exports, c.exports);
    EXPECT_EQ(facts.clr, c.clr);
  }
}

// More names than the limit: the first PE_EXPORT_LIMIT of them, in a bounded read.
TEST(PeFile, ReadsAtMostTheLimitOfExportNames) {
  // The 5000 names are all different and numbered in table order, so the last name returned shows
  // exactly where the reader stopped.
  std::vector<std::string> names;
  // std::string("f").append(...): GCC 12 warns of a false overlap in "f" + std::to_string(i).
  for (int i = 0; i < 5000; ++i) names.push_back(std::string("f").append(std::to_string(i)));
  const std::string image = paneltest::pe_image({.product_version = VERSION, .exports = names});
  Reads reads;
  const PeFacts facts = read_image(image, &reads);
  ASSERT_EQ(facts.exports.size(), panel::PE_EXPORT_LIMIT);
  EXPECT_EQ(facts.exports.front(), "f0");
  EXPECT_EQ(facts.exports.back(), names[panel::PE_EXPORT_LIMIT - 1]);
  EXPECT_FALSE(reads.past_end);
  // Each name may cost its 4-byte RVA, the longest accepted name and one byte for the terminating
  // zero. Twice the image's size is allowed for everything else.
  EXPECT_LE(reads.bytes, panel::PE_EXPORT_LIMIT * (4 + panel::PE_EXPORT_NAME_LIMIT + 1) + 2 * image.size());
}

// Cut at every length: the headers count from the point they are whole, the
// version from the point the whole resource is there, the exports from the
// point the whole table is there; nothing is read past the end.
TEST(PeFile, EveryTruncationGivesAnAnswer) {
  const std::vector<std::string> host = paneltest::host_exports();
  for (bool plus : {false, true}) {
    SCOPED_TRACE(plus ? "PE32+" : "PE32");
    const std::string image =
        paneltest::pe_image({.machine = std::uint16_t(plus ? 0x8664 : 0x014C), .pe32_plus = plus, .product_version = VERSION});
    // The end of the optional header: 0x58 + 224 = 312 bytes for PE32, 328 for PE32+. The section
    // table comes after it and isn't needed for the status, so a file cut right here already
    // counts as a DLL.
    const std::size_t headers = PeLayout::OPTIONAL_HEADER + (plus ? 240 : 224);
    // ProductVersion lies in StringFileInfo, with VarFileInfo behind it. A cut inside VarFileInfo
    // therefore leaves the string intact, yet no version is expected until the last byte of the
    // resource is present.
    const std::size_t version_end = PeLayout::VERSION + paneltest::version_resource({.product_version = VERSION}).size();
    // Starts with an empty file and includes the full length, so the last round checks the uncut
    // image.
    for (std::size_t length = 0; length <= image.size(); ++length) {
      Reads reads;
      const PeFacts facts = read_image(image.substr(0, length), &reads);
      ASSERT_FALSE(reads.past_end) << length;
      ASSERT_EQ(facts.status, length >= headers ? PeStatus::Dll : PeStatus::NotPe) << length;
      ASSERT_EQ(facts.product_version.has_value(), length >= version_end) << length;
      // The image's last byte is the zero that ends the last export name. One byte short, that
      // name is unended and the list no longer matches.
      ASSERT_EQ(facts.exports == host, length == image.size()) << length;
      for (const std::string& name : facts.exports) {
        // A name cut in the middle must be dropped whole: a prefix such as "chuni_io_sl" would
        // fail here.
        ASSERT_NE(std::find(host.begin(), host.end(), name), host.end()) << length << " " << name;
      }
    }
  }
}

// Every byte set to each of a few values in turn: an answer each time, no read
// past the end and never much more read than the image holds.
TEST(PeFile, EveryOverwrittenByteGivesABoundedAnswer) {
  const std::string image = paneltest::pe_image({.product_version = VERSION});
  for (std::size_t at = 0; at < image.size(); ++at) {
    for (unsigned char value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
      // A fresh copy for each value, so exactly one position is ever changed.
      std::string hostile = image;
      hostile[at] = static_cast<char>(value);
      Reads reads;
      const PeFacts facts = read_image(hostile, &reads);
      ASSERT_FALSE(reads.past_end) << at;
      ASSERT_LE(reads.bytes, 4 * image.size()) << at;
      // The other two statuses, NotFound and NotAFile, describe a path and can't come from an
      // image in memory.
      ASSERT_TRUE(facts.status == PeStatus::Dll || facts.status == PeStatus::Program ||
                  facts.status == PeStatus::NotPe)
          << at;
      for (const std::string& name : facts.exports) ASSERT_LE(name.size(), panel::PE_EXPORT_NAME_LIMIT) << at;
    }
  }
}

TEST(PeFile, HostileFieldsAreNotFollowed) {
  struct Case {
    const char* name;
    // Damages one well-formed PE32 image, built anew for each row. The offsets 92 and 96 used
    // below fit PE32 only; in PE32+ the data directories start at 112.
    std::function<void(std::string&)> spoil;
    PeStatus status;
    bool version;  // the version is still found
  };
  // Only damage to the headers makes an image NotPe; a broken section or resource leaves it a DLL
  // without a version. In the last row the high bit marks a subdirectory and the remaining offset
  // 0 is the root, so a reader that followed it would go round in a circle.
  const std::vector<Case> cases = {
      {"headers far past the end", [](std::string& b) { put32(b, PeLayout::PE_OFFSET_FIELD, 0xFFFFFFF0u); },
       PeStatus::NotPe, false},
      {"no PE signature", [](std::string& b) { b[0x41] = 'X'; }, PeStatus::NotPe, false},
      {"an unknown optional header", [](std::string& b) { put16(b, PeLayout::OPTIONAL_HEADER, 0x107); },
       PeStatus::NotPe, false},
      {"65535 sections", [](std::string& b) { put16(b, PeLayout::SECTION_COUNT, 0xFFFF); }, PeStatus::Dll, false},
      // The version's entry comes first: found; the rest is never looked at.
      {"65535 + 65535 resource types",
       [](std::string& b) {
         // The root directory holds two 16-bit counts side by side, named entries and then
         // numbered ones. Both at their maximum claim 131070 entries.
         put16(b, PeLayout::ROOT_COUNTS, 0xFFFF);
         put16(b, PeLayout::ROOT_COUNTS + 2, 0xFFFF);
       },
       PeStatus::Dll, true},
      // No version entry among them: the scan ends where the section's bytes end.
      {"65535 resource types, none of them the version",
       [](std::string& b) {
         put16(b, PeLayout::ROOT_COUNTS + 2, 0xFFFF);
         // The first entry's type, turned from 16 (RT_VERSION) to 17 so that it no longer matches.
         put32(b, PeLayout::ROOT_COUNTS + 4, 17);
       },
       PeStatus::Dll, false},
      {"a version of no bytes", [](std::string& b) { put32(b, PeLayout::DATA_ENTRY + 4, 0); }, PeStatus::Dll, false},
      {"a version of 4 GiB", [](std::string& b) { put32(b, PeLayout::DATA_ENTRY + 4, 0xFFFFFFFFu); }, PeStatus::Dll,
       false},
      {"a version at RVA 0xFFFFFFF0", [](std::string& b) { put32(b, PeLayout::DATA_ENTRY, 0xFFFFFFF0u); },
       PeStatus::Dll, false},
      {"a version node longer than the resource", [](std::string& b) { put16(b, PeLayout::VERSION, 0xFFFF); },
       PeStatus::Dll, false},
      {"the language pointing back at the root as a directory",
       [](std::string& b) { put32(b, PeLayout::RESOURCES + 0x30 + 20, 0x80000000u); }, PeStatus::Dll, false},
  };
  // With ten exports this is 0x800 + 40 + 4 * 10 = 0x850, the place of the first name's RVA.
  // Overwriting it loses that one name and leaves nine.
  const std::size_t names = PeLayout::names_table(paneltest::host_exports().size());
  // What the export table still gives: how many names, and whether the first is there.
  struct ExportCase {
    const char* name;
    std::function<void(std::string&)> spoil;
    std::size_t exports;
  };
  // With 4 Gi names claimed, the words behind the ten real RVAs are ordinals and text. Taken as
  // RVAs they lie in no section: ordinals 0 and 1 together read as 0x00010000. So ten names
  // remain. A directory count of 1 keeps the exports, which are directory 0, and cuts off the
  // resources, which are directory 2.
  const std::vector<ExportCase> export_cases = {
      {"4 Gi names", [](std::string& b) { put32(b, PeLayout::NAME_COUNT, 0xFFFFFFFFu); }, 10},
      {"the names' table at RVA 0xFFFFFFF0", [](std::string& b) { put32(b, PeLayout::NAMES_FIELD, 0xFFFFFFF0u); }, 0},
      {"the names' table in no section", [](std::string& b) { put32(b, PeLayout::NAMES_FIELD, 0x9000); }, 0},
      {"a name at RVA 0xFFFFFFFF", [=](std::string& b) { put32(b, names, 0xFFFFFFFFu); }, 9},
      // The last name's zero overwritten: it runs to the section's end, unended.
      {"a name without its zero", [](std::string& b) { b.back() = 'x'; }, 9},
      {"the export directory at RVA 0xFFFFFFF0",
       [](std::string& b) { put32(b, PeLayout::OPTIONAL_HEADER + 96, 0xFFFFFFF0u); }, 0},
      {"the export directory past its section's bytes",
       [](std::string& b) { put32(b, PeLayout::OPTIONAL_HEADER + 96, 0x1FFF0); }, 0},
      {"a directory count of 1: the exports alone",
       [](std::string& b) { put32(b, PeLayout::OPTIONAL_HEADER + 92, 1); }, 10},
  };
  for (const ExportCase& c : export_cases) {
    SCOPED_TRACE(c.name);
    std::string image = paneltest::pe_image({.product_version = VERSION});
    c.spoil(image);
    Reads reads;
    const PeFacts facts = read_image(image, &reads);
    EXPECT_FALSE(reads.past_end);
    // This cap is what catches a reader that walks a claimed count entry by entry; the result
    // alone could still come out right after a very long loop.
    EXPECT_LT(reads.calls, 200u);
    EXPECT_EQ(facts.status, PeStatus::Dll);
    EXPECT_EQ(facts.exports.size(), c.exports);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string image = paneltest::pe_image({.product_version = VERSION});
    c.spoil(image);
    Reads reads;
    const PeFacts facts = read_image(image, &reads);
    EXPECT_FALSE(reads.past_end);
    EXPECT_LT(reads.calls, 200u);
    EXPECT_EQ(facts.status, c.status);
    EXPECT_EQ(facts.product_version.has_value(), c.version);
  }
}

TEST(PeFile, WhatStandsAtAPath) {
  testkit::TempDirectory folder;
  const std::string dll = testkit::join_path(folder.path(), "lumenport.dll");
  testkit::write_file(dll, paneltest::pe_image({.product_version = VERSION}));
  PeFacts facts = panel::read_pe_file(dll);
  EXPECT_EQ(facts.status, PeStatus::Dll);
  EXPECT_EQ(facts.product_version, VERSION);

  EXPECT_EQ(panel::read_pe_file(testkit::join_path(folder.path(), "missing.dll")).status, PeStatus::NotFound);
  // A directory exists but isn't a regular file, so it must be told apart from a missing path.
  EXPECT_EQ(panel::read_pe_file(folder.path()).status, PeStatus::NotAFile);
  const std::string text = testkit::join_path(folder.path(), "segatools.ini");
  testkit::write_file(text, "[chuniio]\npath=lumenport.dll\n");
  EXPECT_EQ(panel::read_pe_file(text).status, PeStatus::NotPe);
  // An empty file is still a regular file, so the answer concerns its content: NotPe, not
  // NotAFile.
  const std::string empty = testkit::join_path(folder.path(), "empty.dll");
  testkit::write_file(empty, "");
  EXPECT_EQ(panel::read_pe_file(empty).status, PeStatus::NotPe);
#if !defined(_WIN32)
  // A FIFO nobody writes to: never opened, so never waited on.
  const std::string fifo = testkit::join_path(folder.path(), "fifo.dll");
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that opened it
  // would hang this test instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(panel::read_pe_file(fifo).status, PeStatus::NotAFile);
  // 4 GiB, sparse: the DLL at its start, then zeros; only the start is read.
  const std::string huge = testkit::join_path(folder.path(), "huge.dll");
  testkit::write_file(huge, paneltest::pe_image({.product_version = VERSION}));
  // 4 << 30 is 2^32, one more than 32 bits can hold. A size cut to 32 bits would be 0, and the
  // file would look empty. The shift is done in uintmax_t because it would overflow an int.
  std::filesystem::resize_file(huge, std::uintmax_t{4} << 30);
  facts = panel::read_pe_file(huge);
  EXPECT_EQ(facts.status, PeStatus::Dll);
  EXPECT_EQ(facts.product_version, VERSION);
#endif
}

// The DLLs this project builds: their own headers and version resource.
TEST(PeFile, ReadsTheBuiltDlls) {
  // The entries of LUMENPORT_BUILT_DLLS fill these fields by position, so their order here must
  // match the macro's.
  struct Built {
    const char* path;
    int bits;
    std::uint16_t machine;
  };
  const Built built[] = {LUMENPORT_BUILT_DLLS};
  int seen = 0;
  for (const Built& dll : built) {
    SCOPED_TRACE(dll.path);
    std::error_code error;
    // A DLL that hasn't been built is passed over. The error_code overload reports a failed lookup
    // as "not there" instead of throwing.
    if (!std::filesystem::exists(dll.path, error)) continue;
    ++seen;
    const PeFacts facts = panel::read_pe_file(dll.path);
    EXPECT_EQ(facts.status, PeStatus::Dll);
    EXPECT_EQ(facts.bits, dll.bits);
    EXPECT_EQ(facts.machine, dll.machine);
    EXPECT_EQ(facts.product_name, "lumenport");
    // Must be an ASSERT: the next line dereferences the optional.
    ASSERT_TRUE(facts.product_version);
    // Compares only up to "(commit ", so a DLL built from another commit of the same version
    // passes.
    EXPECT_TRUE(facts.product_version->starts_with(LUMENPORT_VERSION " (commit ")) << *facts.product_version;
    EXPECT_FALSE(facts.clr);
    // Looks for each host function separately, so a DLL may export more than these ten, in any
    // order.
    for (const std::string& name : paneltest::host_exports()) {
      EXPECT_NE(std::find(facts.exports.begin(), facts.exports.end(), name), facts.exports.end()) << name;
    }
  }
  // Without this, a run that found no DLL would be reported as a pass although nothing was
  // checked.
  if (seen == 0) GTEST_SKIP() << "no Windows tree built beside this one";
}

}  // namespace

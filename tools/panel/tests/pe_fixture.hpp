// Small Windows DLL images built in the test: the headers, an .rsrc section
// with a version resource laid out as the resource compiler lays it out, an
// .edata section with the export table as a linker lays it out, and the
// offsets of the fields the hostile variants overwrite.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumenport::paneltest {

// The ten functions a host of the game takes from its I/O DLL.
inline std::vector<std::string> host_exports() {
  return {"chuni_io_get_api_version", "chuni_io_jvs_init",      "chuni_io_jvs_poll",
          "chuni_io_jvs_read_coin_counter", "chuni_io_led_init", "chuni_io_led_set_colors",
          "chuni_io_slider_init",     "chuni_io_slider_set_leds", "chuni_io_slider_start",
          "chuni_io_slider_stop"};
}

struct PeSpec {
  std::uint16_t machine = 0x014C;
  bool pe32_plus = false;
  bool dll = true;
  bool version_resource = true;
  std::optional<std::string> product_name = "lumenport";  // ASCII
  std::optional<std::string> product_version;
  // The names the export table lists; none: no export table at all.
  std::optional<std::vector<std::string>> exports = host_exports();
  bool clr = false;  // a .NET image: the CLR header's directory set
};

// Where the fields of a built image are.
struct PeLayout {
  static constexpr std::size_t PE_OFFSET_FIELD = 0x3C;
  static constexpr std::size_t FILE_HEADER = 0x44;  // after "PE\0\0" at 0x40
  static constexpr std::size_t SECTION_COUNT = FILE_HEADER + 2;
  static constexpr std::size_t OPTIONAL_HEADER = FILE_HEADER + 20;
  static constexpr std::size_t RESOURCES = 0x200;  // the section's bytes on file, at RVA 0x1000
  static constexpr std::size_t ROOT_COUNTS = RESOURCES + 12;
  static constexpr std::size_t DATA_ENTRY = RESOURCES + 0x48;
  static constexpr std::size_t VERSION = RESOURCES + 0x58;
  static constexpr std::size_t EXPORTS = 0x800;  // the .edata section's bytes on file, at RVA 0x2000
  static constexpr std::size_t EXPORTS_RVA = 0x2000;
  static constexpr std::size_t NAME_COUNT = EXPORTS + 24;
  static constexpr std::size_t NAMES_FIELD = EXPORTS + 32;
  // The table of the names' RVAs, in an image of `count` exports.
  static constexpr std::size_t names_table(std::size_t count) { return EXPORTS + 40 + 4 * count; }
};

namespace pe_detail {

inline void put16(std::string& b, std::size_t at, std::uint32_t v) {
  if (b.size() < at + 2) b.resize(at + 2, '\0');
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}
inline void align4(std::string& b) { b.resize((b.size() + 3) & ~std::size_t{3}, '\0'); }
inline void utf16z(std::string& b, const std::string& ascii) {
  for (char c : ascii) b += std::string{c, '\0'};
  b += std::string(2, '\0');
}

// One node: wLength, wValueLength, wType, key, padding, value, padding, children.
inline std::string node(const std::string& key, const std::string& value, bool text, std::size_t value_units,
                        const std::string& children) {
  std::string b(6, '\0');
  utf16z(b, key);
  align4(b);
  b += value;
  align4(b);
  b += children;
  put16(b, 0, static_cast<std::uint32_t>(b.size()));
  put16(b, 2, static_cast<std::uint32_t>(value_units));
  put16(b, 4, text ? 1 : 0);
  return b;
}

inline std::string string_node(const std::string& key, const std::string& ascii) {
  std::string value;
  utf16z(value, ascii);
  return node(key, value, true, ascii.size() + 1, "");
}

}  // namespace pe_detail

// The version resource alone (VS_VERSIONINFO).
inline std::string version_resource(const PeSpec& spec) {
  using namespace pe_detail;
  std::string fixed(52, '\0');
  put32(fixed, 0, 0xFEEF04BD);
  put32(fixed, 4, 0x00010000);
  std::string strings;
  strings += string_node("CompanyName", "the test");
  align4(strings);
  if (spec.product_name) strings += string_node("ProductName", *spec.product_name);
  align4(strings);
  if (spec.product_version) strings += string_node("ProductVersion", *spec.product_version);
  std::string table = node("040904B0", "", true, 0, strings);
  std::string info = node("StringFileInfo", "", true, 0, table);
  align4(info);
  std::string translation(4, '\0');
  put16(translation, 0, 0x0409);
  put16(translation, 2, 1200);
  std::string var = node("VarFileInfo", "", true, 0, node("Translation", translation, false, 4, ""));
  return node("VS_VERSION_INFO", fixed, false, fixed.size(), info + var);
}

inline std::string pe_image(const PeSpec& spec) {
  using namespace pe_detail;
  std::string b(PeLayout::RESOURCES, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, PeLayout::PE_OFFSET_FIELD, 0x40);
  b.replace(0x40, 4, std::string("PE\0\0", 4));
  const std::size_t optional_size = spec.pe32_plus ? 240 : 224;
  put16(b, PeLayout::FILE_HEADER, spec.machine);
  put16(b, PeLayout::FILE_HEADER + 16, static_cast<std::uint32_t>(optional_size));
  put16(b, PeLayout::FILE_HEADER + 18, (spec.dll ? 0x2000 : 0) | 0x0002 | (spec.pe32_plus ? 0x0020 : 0x0100));
  const std::size_t o = PeLayout::OPTIONAL_HEADER;
  put16(b, o, spec.pe32_plus ? 0x20B : 0x10B);
  const std::size_t directories = o + (spec.pe32_plus ? 112 : 96);
  put32(b, directories - 4, 16);

  std::string resources(0x58, '\0');
  put16(resources, 14, 1);                       // root: one numbered entry
  put32(resources, 16, 16);                      // RT_VERSION
  put32(resources, 20, 0x80000000u | 0x18);      // its names
  put16(resources, 0x18 + 14, 1);
  put32(resources, 0x18 + 16, 1);                // name 1
  put32(resources, 0x18 + 20, 0x80000000u | 0x30);  // its languages
  put16(resources, 0x30 + 14, 1);
  put32(resources, 0x30 + 16, 0x0409);
  put32(resources, 0x30 + 20, 0x48);             // the data entry
  const std::string version = version_resource(spec);
  put32(resources, 0x48, 0x1000 + 0x58);
  put32(resources, 0x48 + 4, static_cast<std::uint32_t>(version.size()));
  resources += version;
  align4(resources);
  if (!spec.version_resource) put32(resources, 16, 24);  // RT_MANIFEST instead

  put32(b, directories + 2 * 8, 0x1000);
  put32(b, directories + 2 * 8 + 4, static_cast<std::uint32_t>(resources.size()));
  if (spec.clr) {
    put32(b, directories + 14 * 8, 0x1000);
    put32(b, directories + 14 * 8 + 4, 72);
  }
  const std::size_t section = o + optional_size;
  put16(b, PeLayout::SECTION_COUNT, spec.exports ? 2 : 1);
  b.replace(section, 5, ".rsrc");
  put32(b, section + 8, static_cast<std::uint32_t>(resources.size()));
  put32(b, section + 12, 0x1000);
  put32(b, section + 16, static_cast<std::uint32_t>(resources.size()));
  put32(b, section + 20, PeLayout::RESOURCES);
  b.resize(PeLayout::RESOURCES, '\0');
  b += resources;
  if (!spec.exports) return b;

  // The directory, the functions' RVAs, the names' RVAs, their ordinals, the
  // DLL's name and the names.
  const std::vector<std::string>& names = *spec.exports;
  const std::size_t n = names.size();
  const std::uint32_t rva = PeLayout::EXPORTS_RVA;
  std::string exports(40 + 10 * n, '\0');
  put32(exports, 12, static_cast<std::uint32_t>(rva + exports.size()));
  put32(exports, 16, 1);
  put32(exports, 20, static_cast<std::uint32_t>(n));
  put32(exports, 24, static_cast<std::uint32_t>(n));
  put32(exports, 28, rva + 40);
  put32(exports, 32, static_cast<std::uint32_t>(rva + 40 + 4 * n));
  put32(exports, 36, static_cast<std::uint32_t>(rva + 40 + 8 * n));
  exports += std::string("lumenport.dll") + '\0';
  for (std::size_t i = 0; i < n; ++i) {
    put32(exports, 40 + 4 * i, static_cast<std::uint32_t>(0x1000 + 16 * i));
    put32(exports, 40 + 4 * n + 4 * i, static_cast<std::uint32_t>(rva + exports.size()));
    put16(exports, 40 + 8 * n + 2 * i, static_cast<std::uint32_t>(i));
    exports += names[i] + '\0';
  }
  put32(b, directories, rva);
  put32(b, directories + 4, static_cast<std::uint32_t>(exports.size()));
  const std::size_t edata = section + 40;
  b.replace(edata, 6, ".edata");
  put32(b, edata + 8, static_cast<std::uint32_t>(exports.size()));
  put32(b, edata + 12, rva);
  put32(b, edata + 16, static_cast<std::uint32_t>(exports.size()));
  put32(b, edata + 20, PeLayout::EXPORTS);
  b.resize(PeLayout::EXPORTS, '\0');
  return b + exports;
}

}  // namespace lumenport::paneltest

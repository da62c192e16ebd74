#include "pe_file.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "utf8.hpp"

namespace lumenport::panel {

namespace {

// Limits of our own, far above what a real DLL has: a file that states more is
// read only as far as they reach.
constexpr std::uint32_t HEADER_OFFSET_LIMIT = 1u << 20;  // where "PE\0\0" may start
constexpr std::uint16_t SECTION_LIMIT = 96;               // the loader's own limit
constexpr std::uint32_t ENTRY_LIMIT = 4096;               // entries looked at in one resource directory
constexpr std::size_t VERSION_LIMIT = 64 * 1024;          // bytes of the version resource read
constexpr std::size_t TEXT_LIMIT = 256;                   // UTF-16 units of a product name or version

constexpr std::size_t DIRECTORY_LIMIT = 16;               // data directories a PE header has room for
constexpr std::uint32_t DIRECTORY_EXPORTS = 0;
constexpr std::uint32_t DIRECTORY_RESOURCES = 2;
constexpr std::uint32_t DIRECTORY_CLR = 14;

constexpr std::uint16_t RESOURCE_TYPE_VERSION = 16;

#if defined(_WIN32)
std::wstring wide_of(const std::string& utf8) {
  const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring units(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), units.data(), size);
  return units;
}
#endif
constexpr std::uint16_t CHARACTERISTIC_DLL = 0x2000;
constexpr std::uint16_t MAGIC_PE32 = 0x10B;
constexpr std::uint16_t MAGIC_PE32_PLUS = 0x20B;

std::uint16_t u16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }
std::uint32_t u32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
         (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

struct Section {
  std::uint32_t virtual_address = 0;
  std::uint32_t raw_size = 0;
  std::uint32_t raw_offset = 0;
};

// The image as far as the resource lookup needs it.
class Image {
 public:
  Image(const PeReader& read, std::uint64_t file_size) : read_(read), file_size_(file_size) {}

  bool read(std::uint64_t offset, void* to, std::size_t size) const {
    if (offset > file_size_ || size > file_size_ - offset) return false;
    return read_(offset, to, size);
  }

  void add_section(const Section& section) {
    if (count_ < sections_.size()) sections_[count_++] = section;
  }

  // The file offset of `size` bytes at `rva`, when they lie in one section's
  // bytes on file.
  std::optional<std::uint64_t> offset_of(std::uint32_t rva, std::uint32_t size) const {
    for (std::size_t i = 0; i < count_; ++i) {
      const Section& s = sections_[i];
      if (rva < s.virtual_address) continue;
      const std::uint64_t into = rva - s.virtual_address;
      // Past its bytes on file a section is zeros in memory: nothing to read here.
      if (into + size > s.raw_size) continue;
      return std::uint64_t{s.raw_offset} + into;
    }
    return std::nullopt;
  }

  // How many bytes from `rva` on lie in the first section's bytes on file that
  // holds it; 0 when none does.
  std::uint32_t bytes_from(std::uint32_t rva) const {
    for (std::size_t i = 0; i < count_; ++i) {
      const Section& s = sections_[i];
      if (rva < s.virtual_address || rva - s.virtual_address >= s.raw_size) continue;
      return s.raw_size - (rva - s.virtual_address);
    }
    return 0;
  }

  // The text ending in a zero at `rva`, of at most `limit` bytes before the
  // zero, when the zero lies in the same section's bytes on file.
  std::optional<std::string> text_at(std::uint32_t rva, std::size_t limit) const {
    const std::size_t size = std::min<std::size_t>(bytes_from(rva), limit + 1);
    auto at = offset_of(rva, static_cast<std::uint32_t>(size));
    if (size == 0 || !at) return std::nullopt;
    std::array<char, PE_EXPORT_NAME_LIMIT + 1> bytes{};
    if (size > bytes.size() || !read(*at, bytes.data(), size)) return std::nullopt;
    const auto end = std::find(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size), '\0');
    if (end == bytes.begin() + static_cast<std::ptrdiff_t>(size)) return std::nullopt;
    return std::string(bytes.begin(), end);
  }

 private:
  const PeReader& read_;
  std::uint64_t file_size_;
  std::array<Section, SECTION_LIMIT> sections_{};
  std::size_t count_ = 0;
};

// What a resource directory's entry leads to.
enum class EntryTarget { Directory, Data };

// The resource directory at `offset` (from the resource root): the target of
// the entry with `id`, or of its first entry when `id` is null, when it is of
// the kind `expected`.
std::optional<std::uint32_t> resource_entry(const Image& image, std::uint32_t root_rva, std::uint32_t offset,
                                            std::optional<std::uint16_t> id, EntryTarget expected) {
  std::uint8_t header[16];
  auto at = image.offset_of(root_rva + offset, sizeof header);
  if (root_rva + std::uint64_t{offset} > UINT32_MAX || !at || !image.read(*at, header, sizeof header)) return std::nullopt;
  const std::uint32_t named = u16(header + 12);
  const std::uint32_t numbered = u16(header + 14);
  const std::uint32_t entries = std::min(named + numbered, ENTRY_LIMIT);
  for (std::uint32_t i = 0; i < entries; ++i) {
    std::uint8_t entry[8];
    const std::uint64_t entry_rva = std::uint64_t{root_rva} + offset + sizeof header + 8ull * i;
    if (entry_rva > UINT32_MAX) return std::nullopt;
    auto entry_at = image.offset_of(static_cast<std::uint32_t>(entry_rva), sizeof entry);
    if (!entry_at || !image.read(*entry_at, entry, sizeof entry)) return std::nullopt;
    const std::uint32_t name = u32(entry);
    const std::uint32_t target = u32(entry + 4);
    if (id && (name & 0x80000000u) != 0) continue;  // a named entry
    if (id && name != *id) continue;
    const EntryTarget kind = (target & 0x80000000u) != 0 ? EntryTarget::Directory : EntryTarget::Data;
    if (kind != expected) return std::nullopt;
    return target & 0x7FFFFFFFu;
  }
  return std::nullopt;
}

// ---- the version resource ------------------------------------------------------

// One node of the version resource: wLength, wValueLength, wType, a key in
// UTF-16 ending in a zero, the value and the children, each 32-bit aligned.
struct Node {
  std::size_t end = 0;
  std::u16string key;
  std::size_t value_at = 0;
  std::size_t value_size = 0;  // bytes
  std::size_t children_at = 0;
};

std::size_t aligned(std::size_t at) { return (at + 3) & ~std::size_t{3}; }

std::optional<Node> node_at(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t limit) {
  if (at > limit || limit - at < 6) return std::nullopt;
  const std::size_t length = u16(&bytes[at]);
  if (length < 6 || length > limit - at) return std::nullopt;
  Node node;
  node.end = at + length;
  const std::size_t value_length = u16(&bytes[at + 2]);
  const bool text = u16(&bytes[at + 4]) == 1;
  std::size_t key_at = at + 6;
  for (; key_at + 1 < node.end; key_at += 2) {
    const char16_t unit = u16(&bytes[key_at]);
    if (unit == 0) break;
    if (node.key.size() < TEXT_LIMIT) node.key += unit;
  }
  if (key_at + 1 >= node.end) return std::nullopt;  // no zero ends the key
  node.value_at = std::min(aligned(key_at + 2), node.end);
  node.value_size = std::min(text ? value_length * 2 : value_length, node.end - node.value_at);
  node.children_at = std::min(aligned(node.value_at + node.value_size), node.end);
  return node;
}

// Calls `each` for every child of `parent` that is whole.
template <class F>
void for_children(const std::vector<std::uint8_t>& bytes, const Node& parent, F each) {
  for (std::size_t at = parent.children_at; at < parent.end;) {
    std::optional<Node> child = node_at(bytes, at, parent.end);
    if (!child) return;
    each(*child);
    at = aligned(child->end);
  }
}

// A string's value as UTF-8: up to its zero, or its end.
std::string text_of(const std::vector<std::uint8_t>& bytes, const Node& node) {
  std::u16string units;
  for (std::size_t at = node.value_at; at + 1 < node.value_at + node.value_size && units.size() < TEXT_LIMIT; at += 2) {
    const char16_t unit = u16(&bytes[at]);
    if (unit == 0) break;
    units += unit;
  }
  return utf8_from_utf16(units);
}

void read_version(const std::vector<std::uint8_t>& bytes, PeFacts& facts) {
  std::optional<Node> root = node_at(bytes, 0, bytes.size());
  if (!root || root->key != u"VS_VERSION_INFO") return;
  for_children(bytes, *root, [&](const Node& info) {
    if (info.key != u"StringFileInfo") return;
    for_children(bytes, info, [&](const Node& table) {
      for_children(bytes, table, [&](const Node& string) {
        if (string.key == u"ProductName" && !facts.product_name) facts.product_name = text_of(bytes, string);
        if (string.key == u"ProductVersion" && !facts.product_version) facts.product_version = text_of(bytes, string);
      });
    });
  });
}

// ---- the export table ---------------------------------------------------------

// The export directory: NumberOfNames at 24, AddressOfNames at 32, an array of
// the names' RVAs.
void read_exports(const Image& image, std::uint32_t rva, PeFacts& facts) {
  std::uint8_t directory[40];
  auto at = image.offset_of(rva, sizeof directory);
  if (!at || !image.read(*at, directory, sizeof directory)) return;
  const std::uint32_t names_rva = u32(directory + 32);
  // As many names as the file states, the limit allows and the names' section holds.
  const std::uint32_t count =
      std::min({u32(directory + 24), PE_EXPORT_LIMIT, image.bytes_from(names_rva) / 4});
  if (count == 0) return;
  std::vector<std::uint8_t> table(std::size_t{count} * 4);
  auto table_at = image.offset_of(names_rva, static_cast<std::uint32_t>(table.size()));
  if (!table_at || !image.read(*table_at, table.data(), table.size())) return;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (std::optional<std::string> name = image.text_at(u32(&table[4 * i]), PE_EXPORT_NAME_LIMIT)) {
      facts.exports.push_back(std::move(*name));
    }
  }
}

// ---- the version resource, found ------------------------------------------------

void read_version_resource(const Image& image, std::uint32_t resources_rva, PeFacts& facts) {
  // Type 16, then its first name, then its first language: a data entry.
  auto names = resource_entry(image, resources_rva, 0, RESOURCE_TYPE_VERSION, EntryTarget::Directory);
  auto languages =
      names ? resource_entry(image, resources_rva, *names, std::nullopt, EntryTarget::Directory) : std::nullopt;
  auto data =
      languages ? resource_entry(image, resources_rva, *languages, std::nullopt, EntryTarget::Data) : std::nullopt;
  if (!data) return;
  std::uint8_t entry[16];
  auto entry_at = image.offset_of(resources_rva + *data, sizeof entry);
  if (resources_rva + std::uint64_t{*data} > UINT32_MAX || !entry_at || !image.read(*entry_at, entry, sizeof entry)) {
    return;
  }
  const std::uint32_t size = std::min<std::uint32_t>(u32(entry + 4), VERSION_LIMIT);
  auto version_at = image.offset_of(u32(entry), size);
  if (!version_at || size < 6) return;  // not even one node's header
  std::vector<std::uint8_t> bytes(size);
  if (!image.read(*version_at, bytes.data(), bytes.size())) return;
  read_version(bytes, facts);
}

}  // namespace

PeFacts read_pe(const PeReader& read, std::uint64_t file_size) {
  PeFacts facts;
  Image image(read, file_size);
  std::uint8_t dos[64];
  if (!image.read(0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return facts;
  const std::uint32_t pe_at = u32(dos + 0x3C);
  if (pe_at > HEADER_OFFSET_LIMIT) return facts;
  // The signature, the file header and the optional header up to the end of
  // its data directories (PE32+ is the longer one).
  std::uint8_t header[4 + 20 + 112 + DIRECTORY_LIMIT * 8] = {};
  if (!image.read(pe_at, header, 4 + 20 + 2)) return facts;
  if (header[0] != 'P' || header[1] != 'E' || header[2] != 0 || header[3] != 0) return facts;
  const std::uint8_t* file_header = header + 4;
  const std::uint16_t sections = u16(file_header + 2);
  const std::uint16_t optional_size = u16(file_header + 16);
  const std::uint16_t characteristics = u16(file_header + 18);
  const std::uint8_t* optional = file_header + 20;
  const std::uint16_t magic = u16(optional);
  const std::size_t directories_at = magic == MAGIC_PE32 ? 96 : magic == MAGIC_PE32_PLUS ? 112 : 0;
  if (directories_at == 0) return facts;
  const std::size_t wanted = std::min<std::size_t>(optional_size, directories_at + DIRECTORY_LIMIT * 8);
  if (wanted < directories_at || !image.read(pe_at + 24ull, header + 24, wanted)) return facts;
  facts.machine = u16(file_header);
  facts.bits = magic == MAGIC_PE32 ? 32 : 64;
  facts.status = (characteristics & CHARACTERISTIC_DLL) != 0 ? PeStatus::Dll : PeStatus::Program;

  // A directory the header has room and a count for; RVA 0 for any other.
  const std::uint32_t directory_count = u32(optional + directories_at - 4);
  auto directory_rva = [&](std::uint32_t index) -> std::uint32_t {
    if (index >= directory_count || directories_at + 8 * (index + 1) > wanted) return 0;
    return u32(optional + directories_at + 8 * index);
  };
  facts.clr = directory_rva(DIRECTORY_CLR) != 0;
  const std::uint32_t exports_rva = directory_rva(DIRECTORY_EXPORTS);
  const std::uint32_t resources_rva = directory_rva(DIRECTORY_RESOURCES);
  if (exports_rva == 0 && resources_rva == 0) return facts;

  const std::uint64_t table_at = pe_at + 24ull + optional_size;
  for (std::uint16_t i = 0; i < std::min(sections, SECTION_LIMIT); ++i) {
    std::uint8_t entry[40];
    if (!image.read(table_at + 40ull * i, entry, sizeof entry)) return facts;
    image.add_section({u32(entry + 12), u32(entry + 16), u32(entry + 20)});
  }
  if (exports_rva != 0) read_exports(image, exports_rva, facts);
  if (resources_rva != 0) read_version_resource(image, resources_rva, facts);
  return facts;
}

PeFacts read_pe_file(const std::string& path) {
  PeFacts facts;
#if defined(_WIN32)
  // The Windows calls themselves, which take every form the loader takes
  // (\\?\, \\.\, UNC) as it is.
  const std::wstring file = wide_of(path);
  const DWORD attributes = GetFileAttributesW(file.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    switch (GetLastError()) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_INVALID_NAME:
      case ERROR_BAD_NETPATH:
      case ERROR_BAD_NET_NAME:
      case ERROR_BAD_DEV_TYPE:  // Wine's answer for a server it cannot reach
      case ERROR_INVALID_DRIVE:
      case ERROR_NOT_READY: facts.status = PeStatus::NotFound; break;
      default: facts.status = PeStatus::Unreadable; break;
    }
    return facts;
  }
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    facts.status = PeStatus::NotAFile;
    return facts;
  }
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    facts.status = PeStatus::Unreadable;
    return facts;
  }
  // Whatever took the file's place in between: only a file on a disk is read.
  LARGE_INTEGER size{};
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(handle);
    facts.status = PeStatus::NotAFile;
    return facts;
  }
  if (!GetFileSizeEx(handle, &size)) {
    CloseHandle(handle);
    facts.status = PeStatus::Unreadable;
    return facts;
  }
  auto read = [handle](std::uint64_t offset, void* to, std::size_t count) {
    auto* bytes = static_cast<char*>(to);
    while (count > 0) {
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(offset);
      at.OffsetHigh = static_cast<DWORD>(offset >> 32);
      DWORD got = 0;
      const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 20));
      if (!ReadFile(handle, bytes, asked, &got, &at) || got == 0) return false;
      bytes += got;
      offset += got;
      count -= got;
    }
    return true;
  };
  facts = read_pe(read, static_cast<std::uint64_t>(size.QuadPart));
  CloseHandle(handle);
  return facts;
#else
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    facts.status = errno == ENOENT || errno == ENOTDIR ? PeStatus::NotFound : PeStatus::Unreadable;
    return facts;
  }
  if (!S_ISREG(info.st_mode)) {
    facts.status = PeStatus::NotAFile;
    return facts;
  }
  // O_NONBLOCK in case the path names something else by now; fstat checks again.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    facts.status = PeStatus::Unreadable;
    return facts;
  }
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    facts.status = PeStatus::NotAFile;
    return facts;
  }
  auto read = [fd](std::uint64_t offset, void* to, std::size_t count) {
    auto* bytes = static_cast<char*>(to);
    while (count > 0) {
      const ssize_t got = ::pread(fd, bytes, count, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      bytes += got;
      offset += static_cast<std::uint64_t>(got);
      count -= static_cast<std::size_t>(got);
    }
    return true;
  };
  facts = read_pe(read, static_cast<std::uint64_t>(info.st_size));
  ::close(fd);
  return facts;
#endif
}

}  // namespace lumenport::panel

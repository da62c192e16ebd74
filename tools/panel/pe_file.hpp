// What a Windows DLL says about itself, read from its file without loading it:
// the PE headers (machine, DLL or program, .NET or not), the names its export
// table lists and the version resource's product name and version. Every read is bounded by the file's real size and by fixed
// limits of our own; nothing is allocated from a size the file states, so a
// truncated, hostile or huge file gives an answer, never a crash or a long read.
// The same code on both targets: the native panel checks the same files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lumenport::panel {

// What stands at a path, as far as the check gets with it.
enum class PeStatus {
  Dll,          // a Windows DLL; the facts below are set
  Program,      // a Windows program (.exe), not a DLL
  NotFound,     // nothing at the path
  NotAFile,     // a folder, a FIFO, a device
  Unreadable,   // the file cannot be opened or read
  NotPe,        // a file, but no Windows executable (or a broken one)
};

struct PeFacts {
  PeStatus status = PeStatus::NotPe;
  std::uint16_t machine = 0;  // IMAGE_FILE_HEADER.Machine: 0x014C x86, 0x8664 x64
  int bits = 0;               // 32 or 64 from the optional header's magic; 0 for neither
  // A .NET image: its CLR header's directory is set. Such a DLL exports no
  // function a native host can call.
  bool clr = false;
  // The names the export table lists, in its order: at most PE_EXPORT_LIMIT of
  // them, each a name of at most PE_EXPORT_NAME_LIMIT bytes ending in a zero
  // within its section's bytes on file (longer or unended ones are left out).
  // Empty when the table is missing or cannot be read.
  std::vector<std::string> exports;
  // From the version resource's first string table, where there is one.
  std::optional<std::string> product_name;
  std::optional<std::string> product_version;
};

inline constexpr std::uint16_t PE_MACHINE_I386 = 0x014C;
inline constexpr std::uint16_t PE_MACHINE_AMD64 = 0x8664;
inline constexpr std::uint32_t PE_EXPORT_LIMIT = 4096;
inline constexpr std::size_t PE_EXPORT_NAME_LIMIT = 255;

// Reads `size` bytes at `offset` into `to`; false when the bytes are not all there.
using PeReader = std::function<bool(std::uint64_t offset, void* to, std::size_t size)>;

// The facts of an image of `file_size` bytes that `read` gives. Status is Dll,
// Program or NotPe.
PeFacts read_pe(const PeReader& read, std::uint64_t file_size);

// The facts of the file at `path` (UTF-8). A folder, a FIFO or a device is never
// opened; a FIFO that takes a regular file's place in between is not waited on.
PeFacts read_pe_file(const std::string& path);

}  // namespace lumenport::panel

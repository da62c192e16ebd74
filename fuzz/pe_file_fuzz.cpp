// The PE, export-table and version-resource reader on any bytes: it ends with
// facts that hang together, and reads a bounded amount whatever the headers
// claim.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.hpp"
#include "pe_file.hpp"

namespace panel = lumenport::panel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t asked = 0;
  auto read = [&](std::uint64_t offset, void* to, std::size_t count) {
    FUZZ_CHECK(offset <= size && count <= size - offset);
    asked += count;
    std::memcpy(to, data + offset, count);
    return true;
  };
  const panel::PeFacts facts = panel::read_pe(read, size);
  // Headers, a section table, three resource directories of at most 4096
  // entries, the version resource's 64 KiB, and the export table: its
  // directory, at most 4096 names' RVAs and a name of at most 256 bytes each.
  FUZZ_CHECK(asked <= 256 * 1024 + 40 + panel::PE_EXPORT_LIMIT * (4 + panel::PE_EXPORT_NAME_LIMIT + 1));
  FUZZ_CHECK(facts.exports.size() <= panel::PE_EXPORT_LIMIT);
  for (const std::string& name : facts.exports) FUZZ_CHECK(name.size() <= panel::PE_EXPORT_NAME_LIMIT);
  if (facts.status == panel::PeStatus::NotPe) {
    FUZZ_CHECK(!facts.product_name && !facts.product_version && facts.exports.empty() && !facts.clr);
  } else {
    FUZZ_CHECK(facts.status == panel::PeStatus::Dll || facts.status == panel::PeStatus::Program);
    FUZZ_CHECK(facts.bits == 32 || facts.bits == 64);
  }
  if (facts.product_name) FUZZ_CHECK(facts.product_name->size() <= 256 * 3);
  return 0;
}

// The PE and version-resource reader on any bytes: it ends with facts that hang
// together, and reads a bounded amount whatever the headers claim.
#include <cstddef>
#include <cstdint>
#include <cstring>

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
  // entries, and the version resource's 64 KiB.
  FUZZ_CHECK(asked <= 256 * 1024);
  if (facts.status == panel::PeStatus::NotPe) {
    FUZZ_CHECK(!facts.product_name && !facts.product_version);
  } else {
    FUZZ_CHECK(facts.status == panel::PeStatus::Dll || facts.status == panel::PeStatus::Program);
    FUZZ_CHECK(facts.bits == 32 || facts.bits == 64);
  }
  if (facts.product_name) FUZZ_CHECK(facts.product_name->size() <= 256 * 3);
  return 0;
}

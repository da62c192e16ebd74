// What --check makes of one DLL that the host setting names: the value read as
// the host reads it, resolved as the host's load resolves it, and the file
// judged for the key that names it and the system it runs on.
#pragma once

#include <string>

#include "pe_file.hpp"

namespace lumenport::panel {

// A warning does not fail the check as a whole: the setup may work, but most
// likely not as the player means it to.
enum class Outcome { Passed, Warning, Failed, Skipped };

// lumenport's two DLLs, as they ship.
inline constexpr char DLL_32[] = "lumenport.dll";
inline constexpr char DLL_64[] = "lumenport_x64.dll";

// A key of the host setting, and the bitness of the process that loads what
// it names.
struct HostKey {
  const char* key;
  int bits;  // what the key needs; 0 for either
};

// One key's value and what its file turned out to be.
struct KeyFinding {
  const char* key;
  std::string value;
  std::string file;  // the absolute path, for messages
  Outcome outcome = Outcome::Passed;
  std::string detail;
  std::string advice;
  PeFacts facts;
};

// The finding for `value`, the value of `key` as the profile reader gave it.
KeyFinding check_host_key(const HostKey& key, const std::string& value);

}  // namespace lumenport::panel

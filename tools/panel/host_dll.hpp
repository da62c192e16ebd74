// What --check makes of one DLL that the host setting names: the value read as
// the host reads it, resolved as the host's load resolves it, and the file
// judged for the key that names it and the system it runs on. --host shares
// the comparison of a DLL's version with the panel's.
#pragma once

#include <optional>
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

// A value as the host reads it (platform::read_profile_string), and whether it
// filled the reader's buffer: such a value is too long to be a path, and
// may have been cut.
struct HostValue {
  std::string text;
  bool filled = false;
};
HostValue read_host_value(const char* section, const char* key, const char* file);

// One key's value and what its file turned out to be.
struct KeyFinding {
  const char* key;
  std::string value;
  std::string file;  // the path the host's load takes, for messages
  Outcome outcome = Outcome::Passed;
  std::string detail;
  std::string advice;
  PeFacts facts;
};

// The finding for `value`, the value of `key`.
KeyFinding check_host_key(const HostKey& key, const HostValue& value);

// How a lumenport DLL's product version stands to this panel's.
enum class VersionOrder {
  Same,          // the same version and commit
  OtherBuild,    // the same version, another commit
  Newer,         // the DLL's is newer: the panel of its zip knows it
  Older,         // the DLL's is older: the panel's DLL replaces it
  Unknown,       // not a version this panel can read
};
// Versions compare as versions: each dotted number in turn (0.10.0 after 0.9.0).
VersionOrder compare_versions(const std::string& dll, const std::string& panel);

// For a lumenport DLL of another version than this panel's, what --host says
// about it; empty for any other.
std::string version_note(const PeFacts& facts, const std::string& dll_name);

}  // namespace lumenport::panel

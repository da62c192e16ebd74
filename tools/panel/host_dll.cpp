#include "host_dll.hpp"

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "lumenport_version.hpp"
#include "os.hpp"
#include "text.hpp"

namespace lumenport::panel {

namespace {

std::string bitness(int bits) { return std::to_string(bits) + "-bit"; }

// The DLL of lumenport a key should name.
std::string lumenport_dll_for(const HostKey& key) {
  if (key.bits == 64) return DLL_64;
  if (key.bits == 32) return DLL_32;
  return std::string(DLL_32) + " (" + DLL_64 + " for a 64-bit game)";
}

}  // namespace

KeyFinding check_host_key(const HostKey& key, const std::string& value) {
  KeyFinding found{key.key, value, {}, Outcome::Passed, {}, {}, {}};
  const std::string setting = std::string(key.key) + "=" + value;
  const std::string set_it = "Set " + std::string(key.key) + "=" + lumenport_dll_for(key) +
                             " in the [chuniio] section of segatools.ini";
  // A name Windows cannot take as a path (bytes that are not UTF-8 there) is
  // a file that cannot be read.
  found.file = value;
  try {
    std::error_code error;
    const std::filesystem::path path = std::filesystem::absolute(os::host_path(value), error);
    found.file = os::utf8_of(error ? os::host_path(value) : path);
    found.facts = read_pe_file(found.file);
  } catch (const std::exception&) {
    found.facts.status = PeStatus::Unreadable;
  }
  const PeFacts& facts = found.facts;
  auto fail = [&](std::string detail, std::string advice) {
    found.outcome = Outcome::Failed;
    found.detail = setting + ": " + std::move(detail);
    found.advice = std::move(advice);
    return found;
  };
  switch (facts.status) {
    case PeStatus::NotFound:
      return fail(found.file + " not found",
                  "Copy the DLL from lumenport's zip into the game's folder (a relative path is taken from there), "
                  "or correct " + std::string(key.key) + "= in the [chuniio] section of segatools.ini.");
    case PeStatus::NotAFile: return fail(found.file + " is not a file", set_it + ".");
    case PeStatus::Unreadable:
      return fail(found.file + " cannot be read",
                  "Make sure the file can be read (allow it in your antivirus), or copy it from lumenport's zip again.");
    case PeStatus::NotPe: return fail(found.file + " is not a Windows DLL", set_it + ".");
    case PeStatus::Program: return fail(found.file + " is a Windows program, not a DLL", set_it + ".");
    case PeStatus::Dll: break;
  }
  const bool known_machine = (facts.machine == PE_MACHINE_I386 && facts.bits == 32) ||
                             (facts.machine == PE_MACHINE_AMD64 && facts.bits == 64);
  if (!known_machine) {
    return fail("a DLL for another processor (machine 0x" + hex_digits(facts.machine, 4, HexLetters::Upper) +
                    "), not x86 or x64",
                set_it + ".");
  }
  if (key.bits != 0 && facts.bits != key.bits) {
    return fail("a " + bitness(facts.bits) + " DLL, but " + key.key + " names the " + bitness(key.bits) + " one",
                set_it + ".");
  }
  const bool lumenport = facts.product_name && *facts.product_name == "lumenport";
  std::string what = lumenport ? "lumenport " + facts.product_version.value_or("of no version") + ", " +
                                     bitness(facts.bits)
                               : "a " + bitness(facts.bits) + " DLL";
  if (key.bits == 0) {
    what += facts.bits == 32 ? " (for a 32-bit game process; lumenport_x64.dll is for a 64-bit one)"
                             : " (for a 64-bit game process; lumenport.dll is for a 32-bit one)";
  }
  found.detail = setting + ": " + what;
  if (!lumenport) {
    found.outcome = Outcome::Warning;
    found.detail += facts.product_name ? ", not lumenport: its product name is \"" + *facts.product_name + "\""
                                       : ", not lumenport: it has no product name";
    found.advice = set_it + " for lumenport to be the game's I/O.";
  } else if (facts.product_version != LUMENPORT_VERSION_AND_COMMIT) {
    found.outcome = Outcome::Warning;
    found.detail += std::string(", not this panel's ") + LUMENPORT_VERSION_AND_COMMIT;
    found.advice = "Use the DLL and the panel of one release: copy " + lumenport_dll_for(key) +
                   " from the panel's zip into the game's folder again.";
  }
  return found;
}

}  // namespace lumenport::panel

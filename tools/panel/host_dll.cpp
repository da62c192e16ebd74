/*
 * Judges the I/O DLL that a key of segatools.ini names, from what its file states, and words the
 * finding and the advice for the player. A value comes in through read_host_value, and
 * check_host_key resolves it to a file, reads that file's PE facts and puts them through checks
 * that run from the file itself to its functions and its version. The first check that fails ends
 * the run, so a later one may rely on what the earlier ones established. compare_versions ranks a
 * DLL against the panel both there and in version_note, which makes a single line for a DLL whose
 * facts are already read. Nothing is kept between calls.
 */
#include "host_dll.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "lumenport_version.hpp"
#include "os.hpp"
#include "platform.hpp"
#include "text.hpp"

namespace lumenport::panel {

namespace {

// The functions a host of the game takes from its I/O DLL, by name.
constexpr const char* HOST_FUNCTIONS[] = {
    "chuni_io_get_api_version", "chuni_io_jvs_init",       "chuni_io_jvs_poll",     "chuni_io_jvs_read_coin_counter",
    "chuni_io_slider_init",     "chuni_io_slider_start",   "chuni_io_slider_stop",  "chuni_io_slider_set_leds",
    "chuni_io_led_init",        "chuni_io_led_set_colors"};

// A value too long to show whole is shown by its start.
constexpr std::size_t SHOWN_LIMIT = 60;

std::string bitness(int bits) { return std::to_string(bits) + "-bit"; }

// Any bitness but 64, an unset 0 included, gives the 32-bit name.
std::string dll_of(int bits) { return bits == 64 ? DLL_64 : DLL_32; }

// The DLL of lumenport a key should name: for `path` in a 32-bit Windows the
// 32-bit one, as no other runs there.
std::string lumenport_dll_for(const HostKey& key) {
  // A key with bits 0 takes either bitness. On a 64-bit Windows its answer names both DLLs, so the
  // result is wording for a message and not a file name to open.
  if (key.bits == 64) return DLL_64;
  if (key.bits == 32 || os::system_bits() == 32) return DLL_32;
  return std::string(DLL_32) + " (" + DLL_64 + " for a 64-bit game)";
}

// A product version as this project writes it: dotted numbers, then nothing
// or " (commit ...)".
std::optional<std::vector<std::uint32_t>> version_numbers(std::string_view text) {
  // "1.12.3 (commit abc)" gives {1, 12, 3}, with the scan stopped at the space and the remainder
  // checked after the loop.
  std::vector<std::uint32_t> numbers;
  std::size_t at = 0;
  for (;;) {
    std::uint32_t number = 0;
    std::size_t digits = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
      // Nine digits make at most 999999999, which fits 32 bits, so the multiplication below cannot
      // overflow. Leading zeros count as digits too.
      if (digits == 9) return std::nullopt;  // more than any version of ours
      number = number * 10 + static_cast<std::uint32_t>(text[at] - '0');
    }
    // No digits here means an empty text, a leading dot, two dots in a row or a dot at the end,
    // since the loop comes back after each dot expecting a number. The size is tested before the
    // push, so a fifth number is refused.
    if (digits == 0 || numbers.size() == 4) return std::nullopt;
    numbers.push_back(number);
    if (at < text.size() && text[at] == '.') {
      ++at;
      continue;
    }
    break;
  }
  // The scan leaves `at` no further than the text's size, so substr cannot throw. A text such as
  // "1.2.3-beta" is refused here, which the comparison then reports as Unknown.
  const std::string_view rest = text.substr(at);
  if (!rest.empty() && !(rest.starts_with(" (commit ") && rest.ends_with(")"))) return std::nullopt;
  return numbers;
}

// The advice for a damaged or incomplete lumenport DLL: its file again, of the
// bitness its header states.
std::string copy_again(const PeFacts& facts) {
  return "Copy " + dll_of(facts.bits) + " from lumenport's zip into the game's folder again";
}

}  // namespace

// The result describes the DLL as seen from the panel: Newer means the DLL is the newer one. Equal
// texts are settled before any parsing, so two identical versions are Same even in a form
// version_numbers refuses.
VersionOrder compare_versions(const std::string& dll, const std::string& panel) {
  if (dll == panel) return VersionOrder::Same;
  const auto ours = version_numbers(panel);
  const auto theirs = version_numbers(dll);
  if (!ours || !theirs) return VersionOrder::Unknown;
  // The shorter version is filled up with zeros and the first difference decides: 1.10 is newer
  // than 1.9, while 1.2 and 1.2.0 differ nowhere and end as OtherBuild.
  for (std::size_t i = 0; i < std::max(ours->size(), theirs->size()); ++i) {
    const std::uint32_t a = i < theirs->size() ? (*theirs)[i] : 0;
    const std::uint32_t b = i < ours->size() ? (*ours)[i] : 0;
    if (a != b) return a > b ? VersionOrder::Newer : VersionOrder::Older;
  }
  return VersionOrder::OtherBuild;
}

std::string version_note(const PeFacts& facts, const std::string& dll_name) {
  // An absent product name also compares unequal, so it leaves here. The version's test guards the
  // dereference below.
  if (facts.product_name != "lumenport" || !facts.product_version) return {};
  const std::string panel = LUMENPORT_VERSION_AND_COMMIT;
  const std::string is = dll_name + " is lumenport " + *facts.product_version + ", ";
  switch (compare_versions(*facts.product_version, panel)) {
    case VersionOrder::Same: return {};
    case VersionOrder::Newer:
      return is + "newer than this panel's " + panel + ": use the panel of the DLL's zip, which knows it";
    case VersionOrder::Older:
      return is + "older than this panel's " + panel + ": copy " + dll_of(facts.bits) +
             " from this panel's zip into the game's folder";
    case VersionOrder::OtherBuild:
      return is + "another build of the same version as this panel's " + panel +
             ": use the DLL and the panel of one zip";
    case VersionOrder::Unknown: break;
  }
  return is + "not this panel's " + panel + ": use the DLL and the panel of one zip";
}

// The `filled` flag must travel with the text: check_host_key needs it to tell a cut value from a
// whole one.
HostValue read_host_value(const char* section, const char* key, const char* file) {
  HostValue value;
  value.text = platform::read_profile_string(section, key, file, &value.filled);
  return value;
}

KeyFinding check_host_key(const HostKey& key, const HostValue& host_value) {
  const std::string& value = host_value.text;
  // The finding starts as Passed, and the steps below only lower it to Warning or Failed.
  KeyFinding found{key.key, value, {}, Outcome::Passed, {}, {}, {}};
  const std::string setting = std::string(key.key) + "=" + value;
  const std::string set_line =
      std::string(key.key) + "=" + lumenport_dll_for(key) + " in the [chuniio] section of segatools.ini";
  const std::string set_it = "Set " + set_line;
  // Returns a copy of the finding as it stands, so the file and the facts set before the call go
  // out with the failure.
  auto fail = [&](std::string detail, std::string advice) {
    found.outcome = Outcome::Failed;
    found.detail = setting + ": " + std::move(detail);
    found.advice = std::move(advice);
    return found;
  };
  // This case writes its detail itself because `fail` would put the whole long value into the
  // message.
  if (host_value.filled) {
    // Whatever it was, the reader has cut it: judging the rest would judge
    // another path than the one written.
    const std::string shown = std::string(key.key) + "=" + value.substr(0, SHOWN_LIMIT) + "...";
    found.outcome = Outcome::Failed;
    found.detail = shown + ": the value is too long: it fills the " +
                   std::to_string(platform::PROFILE_STRING_LIMIT - 1) +
                   " characters the panel reads, far more than any path to a DLL";
    found.advice = set_it + ".";
    return found;
  }
  // A name Windows cannot take as a path is a file that cannot be read.
  os::HostFile where;
  // The written value stands in as the file until it is resolved, so that the message still names
  // something if resolve_host_file throws. If only the reading throws, the resolved path stays.
  found.file = value;
  try {
    where = os::resolve_host_file(value);
    found.file = where.path;
    found.facts = read_pe_file(found.file);
  } catch (const std::exception&) {
    found.facts.status = PeStatus::Unreadable;
  }
  // A reference into the finding, so the status set in the catch above is the one the switch sees.
  const PeFacts& facts = found.facts;
  // Windows takes no comment after a value: a ";" and what follows it are the
  // value's too, which a file of that name rarely has.
  const bool comment = value.find(';') != std::string::npos;
  const std::string with_comment =
      comment ? "; the ; and what follows it are part of the value: Windows reads no comment after a value" : "";
  const std::string move_comment = comment ? "Put the comment on a line of its own. " : "";
  // Every status but Dll returns from this switch, so the code below it deals with a DLL whose
  // headers were read.
  switch (facts.status) {
    case PeStatus::NotFound:
      return fail(found.file + " not found" +
                      (where.bare ? " (a bare name is looked up in " + std::string(os::BARE_NAME_SEARCH) + ")" : "") +
                      with_comment,
                  move_comment +
                      "Copy the DLL from lumenport's zip into the game's folder (a relative path is taken from "
                      "there), or correct " + std::string(key.key) + "= in the [chuniio] section of segatools.ini.");
    case PeStatus::NotAFile: return fail(found.file + " is not a file" + with_comment, move_comment + set_it + ".");
    case PeStatus::Unreadable:
      return fail(found.file + " cannot be read" + with_comment,
                  move_comment +
                      "Make sure the file can be read (allow it in your antivirus), or copy it from lumenport's zip "
                      "again.");
    case PeStatus::NotPe:
      return fail(found.file + " is not a Windows DLL" + with_comment, move_comment + set_it + ".");
    case PeStatus::Program: return fail(found.file + " is a Windows program, not a DLL", set_it + ".");
    case PeStatus::Dll: break;
  }
  const std::string elsewhere = where.elsewhere ? " (found by the loader's search: " + found.file + ")" : "";
  const bool x86 = facts.machine == PE_MACHINE_I386;
  const bool x64 = facts.machine == PE_MACHINE_AMD64;
  // The machine type and the header's bitness must agree before `bits` is used to choose between
  // the two DLLs.
  if ((x86 && facts.bits == 64) || (x64 && facts.bits == 32)) {
    return fail("a machine type that does not match its header (0x" + hex_digits(facts.machine, 4, HexLetters::Upper) +
                    " with a " + bitness(facts.bits) + " header): the file is damaged",
                copy_again(facts) + ", or set " + set_line + ".");
  }
  // From here on the machine is x86 or x64 and matches `bits`, which alone tells them apart below.
  if (!x86 && !x64) {
    return fail("a DLL for another processor (machine 0x" + hex_digits(facts.machine, 4, HexLetters::Upper) +
                    "), not x86 or x64",
                set_it + ".");
  }
  // Tested ahead of the exports, so that the message gives the cause instead of a list of absent
  // functions.
  if (facts.clr) {
    return fail("a .NET DLL (its code runs on the CLR), which exports no function a host can call", set_it + ".");
  }
  if (key.bits != 0 && facts.bits != key.bits) {
    return fail(std::string(key.key) + " must name the " + bitness(key.bits) + " DLL, " + dll_of(key.bits) +
                    "; this is the " + bitness(facts.bits) + " one",
                set_it + ".");
  }
  const bool lumenport = facts.product_name && *facts.product_name == "lumenport";
  std::string what = lumenport ? "lumenport " + facts.product_version.value_or("of no version") + ", " +
                                     bitness(facts.bits)
                               : "a " + bitness(facts.bits) + " DLL";
  // A key for 32 bits cannot get here with a 64-bit DLL, so the key is either the 64-bit one or
  // one for both. For the 64-bit key `set_it` would name the very DLL this Windows cannot load,
  // hence the separate advice.
  if (facts.bits == 64 && os::system_bits() == 32) {
    return fail(what + elsewhere + ", and this Windows is 32-bit: it cannot load a 64-bit DLL",
                key.bits == 64
                    ? std::string("A 32-bit Windows runs no 64-bit game process: on this Windows the game runs in "
                                  "32 bits with lumenport.dll (path=lumenport.dll, or path32=lumenport.dll).")
                    : set_it + ": this Windows runs 32-bit games only, and lumenport_x64.dll is for 64-bit "
                               "Windows only.");
  }
  std::string missing;
  int absent = 0;
  // Names must match exactly, case included. Absent ones are joined in the table's order, as "a,
  // b", and counted to tell a DLL of another kind from an incomplete one.
  for (const char* function : HOST_FUNCTIONS) {
    if (std::find(facts.exports.begin(), facts.exports.end(), function) != facts.exports.end()) continue;
    missing += (missing.empty() ? "" : ", ") + std::string(function);
    ++absent;
  }
  // The message spells the number of functions out, so it has to change along with HOST_FUNCTIONS.
  if (absent == static_cast<int>(std::size(HOST_FUNCTIONS))) {
    return fail(what + elsewhere + ", without any of the ten chuni_io_* functions a host takes: no I/O DLL of "
                "this game", lumenport ? copy_again(facts) + "." : set_it + ".");
  }
  if (absent != 0) {
    return fail(what + elsewhere + ", without functions a host takes: " + missing,
                lumenport ? copy_again(facts) + "." : set_it + ".");
  }
  // Added only now because the failures above append it themselves; any earlier and it would show
  // twice.
  what += elsewhere;
  if (key.bits == 0) {
    what += facts.bits == 32 ? " (for a 32-bit game process; lumenport_x64.dll is for a 64-bit one)"
                             : " (for a 64-bit game process; lumenport.dll is for a 32-bit one)";
  }
  found.detail = setting + ": " + what;
  // Another maker's DLL that exports every function is a warning and not a failure. It returns
  // before the version comparison, as its version numbers cannot be ranked against lumenport's.
  if (!lumenport) {
    found.outcome = Outcome::Warning;
    found.detail += facts.product_name ? ", not lumenport: its product name is \"" + *facts.product_name + "\""
                                       : ", not lumenport: it has no product name";
    found.advice = set_it + " for lumenport to be the game's I/O.";
    return found;
  }
  const std::string panel = LUMENPORT_VERSION_AND_COMMIT;
  const std::string version = facts.product_version.value_or("");
  // A version that differs only warns, since the DLL has by now passed the checks of its bitness
  // and its functions.
  switch (compare_versions(version, panel)) {
    case VersionOrder::Same: break;
    case VersionOrder::Newer:
      found.outcome = Outcome::Warning;
      found.detail += ", newer than this panel's " + panel;
      found.advice = "This panel is older than the DLL: use the lumenport-panel of the DLL's zip, which knows it.";
      break;
    case VersionOrder::Older:
      found.outcome = Outcome::Warning;
      found.detail += ", older than this panel's " + panel;
      found.advice = "Copy " + dll_of(facts.bits) + " from the panel's zip into the game's folder: the panel's is newer.";
      break;
    case VersionOrder::OtherBuild:
      found.outcome = Outcome::Warning;
      found.detail += ", another build of the same version as this panel's " + panel;
      found.advice = "Use the DLL and the panel of one zip: copy " + dll_of(facts.bits) +
                     " from the panel's zip into the game's folder again.";
      break;
    case VersionOrder::Unknown:
      found.outcome = Outcome::Warning;
      found.detail += ", not this panel's " + panel;
      found.advice = "Use the DLL and the panel of one release: copy " + dll_of(facts.bits) +
                     " from the panel's zip into the game's folder again.";
      break;
  }
  return found;
}

}  // namespace lumenport::panel

// The native build's stand-ins for the Windows behaviour that POSIX has no call
// for: the keyboard's state (GetAsyncKeyState) is a table and the debugger
// (OutputDebugStringA) a hook, both driven by tests through platform_testing.hpp,
// and profile files (GetPrivateProfileIntA, GetPrivateProfileStringA,
// GetPrivateProfileSectionNamesA) are read by the rules Wine applies.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ascii.hpp"
#include "platform.hpp"
#include "platform_testing.hpp"
#include "utf8.hpp"
#include "windows_stand_in.hpp"

namespace lumenport::platform {

namespace {

std::atomic<bool> key_states[256];

struct DebugOutputTarget {
  std::atomic<DebugOutputHook> hook{nullptr};
  std::atomic<void*> context{nullptr};
};
DebugOutputTarget debug_target;

}  // namespace

bool key_pressed(std::uint32_t virtual_key) {
  // GetAsyncKeyState takes an int and looks at its low byte's key; codes past the
  // table are never pressed.
  return virtual_key < 256 && key_states[virtual_key].load(std::memory_order_relaxed);
}

void set_key_state(std::uint32_t virtual_key, bool pressed) {
  if (virtual_key < 256) key_states[virtual_key].store(pressed, std::memory_order_relaxed);
}

void debug_output(const char* text) {
  if (DebugOutputHook hook = debug_target.hook.load(std::memory_order_acquire)) {
    hook(text, debug_target.context.load(std::memory_order_relaxed));
  }
}

void set_debug_output_hook(DebugOutputHook hook, void* context) {
  debug_target.context.store(context, std::memory_order_relaxed);
  debug_target.hook.store(hook, std::memory_order_release);
}

// ---- profile reader -------------------------------------------------------
// The rules of GetPrivateProfileIntA as Wine applies them: a file that starts with
// a UTF-16 byte-order mark (either order) is UTF-16, one with the UTF-8 mark is
// UTF-8, anything else is taken byte for byte; lines end at CR or LF; blanks are
// space, tab, vertical tab, form feed and Ctrl-Z; a section name runs from "[" to
// the last "]" of its line; names compare without regard to ASCII case; only the
// first matching section and key count; the value is trimmed and stripped of one
// pair of quotes. A string is that value, cut to fit the caller's buffer
// (PROFILE_STRING_LIMIT bytes with the terminating zero). Of a number at most
// 29 characters are read, then parsed as
// RtlCharToInteger does with base 0 (sign, then an optional 0x / 0o / 0b prefix,
// digits up to the first other character, wrapping modulo 2^32). An empty value
// gives the default; a value that is not a number gives 0.
//
// Only a regular file of at most PROFILE_FILE_LIMIT bytes is read: a FIFO would
// block the host's first poll, a device like /dev/zero would never end.

namespace {

std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\x1A'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// UTF-16 text after its byte-order mark, as UTF-8. A lone surrogate becomes
// U+FFFD; an odd final byte is dropped.
std::string utf8_from_utf16_bytes(std::string_view bytes, bool big_endian) {
  return utf8_from_utf16(bytes.size() / 2, [&](std::size_t i) -> char32_t {
    const auto first = static_cast<unsigned char>(bytes[2 * i]), second = static_cast<unsigned char>(bytes[2 * i + 1]);
    return big_endian ? (first << 8u) | second : (second << 8u) | first;
  });
}

// The file's text with its byte-order mark taken off, UTF-16 turned into UTF-8.
std::string text_of(std::string bytes) {
  std::string_view view = bytes;
  if (view.starts_with("\xFF\xFE")) return utf8_from_utf16_bytes(view.substr(2), false);
  if (view.starts_with("\xFE\xFF")) return utf8_from_utf16_bytes(view.substr(2), true);
  if (view.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
  return bytes;
}

// The whole of a regular file of at most PROFILE_FILE_LIMIT bytes; nothing for
// anything else or on a read error.
std::optional<std::string> read_regular_file(const char* path) {
  struct stat info {};
  // Never opened unless it is a regular file: opening a FIFO waits for a writer,
  // opening a device may do anything.
  if (::stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // O_NONBLOCK in case the path names something else by now; fstat checks again.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> contents;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<std::uintmax_t>(info.st_size) <= PROFILE_FILE_LIMIT) {
    // Read to the end, however the file grew since fstat, but never past the limit.
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char chunk[16384];
    bool ok = true;
    for (;;) {
      ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ok = got == 0;
        break;
      }
      if (bytes.size() + static_cast<std::size_t>(got) > PROFILE_FILE_LIMIT) {
        ok = false;
        break;
      }
      bytes.append(chunk, static_cast<std::size_t>(got));
    }
    if (ok) contents = std::move(bytes);
  }
  ::close(fd);
  return contents;
}

// The value of `key` in the first section named `section`, if the key is there.
std::optional<std::string> find_value(std::string_view file, std::string_view section, std::string_view key) {
  bool in_section = false;
  while (!file.empty()) {
    std::size_t end = file.find_first_of("\r\n");
    std::string_view line = trim(file.substr(0, end));
    file.remove_prefix(end == std::string_view::npos ? file.size() : end + 1);

    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      std::size_t close = line.rfind(']');
      if (close == std::string_view::npos) continue;
      if (in_section) return std::nullopt;  // the first matching section has ended
      in_section = equal_ignoring_ascii_case(trim(line.substr(1, close - 1)), section);
      continue;
    }
    if (!in_section) continue;
    std::size_t equals = line.find('=');
    if (!equal_ignoring_ascii_case(trim(line.substr(0, equals)), key)) continue;
    if (equals == std::string_view::npos) return std::string();
    return std::string(trim(line.substr(equals + 1)));
  }
  return std::nullopt;
}

// The names of the file's sections, trimmed, as find_value finds them.
std::vector<std::string> section_names(std::string_view file) {
  std::vector<std::string> names;
  while (!file.empty()) {
    std::size_t end = file.find_first_of("\r\n");
    std::string_view line = trim(file.substr(0, end));
    file.remove_prefix(end == std::string_view::npos ? file.size() : end + 1);
    if (line.empty() || line.front() != '[') continue;
    std::size_t close = line.rfind(']');
    if (close != std::string_view::npos) names.emplace_back(trim(line.substr(1, close - 1)));
  }
  return names;
}

// One pair of matching quotes around the value taken off.
std::string_view unquoted(std::string_view text) {
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
    text = text.substr(1, text.size() - 2);
  }
  return text;
}

std::uint32_t parse_integer(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && static_cast<unsigned char>(text[at]) <= ' ') ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  std::uint32_t base = 10;
  if (at + 1 < text.size() && text[at] == '0') {
    switch (text[at + 1]) {
      case 'x': base = 16; break;
      case 'o': base = 8; break;
      case 'b': base = 2; break;
      default: break;
    }
    if (base != 10) at += 2;
  }
  std::uint32_t number = 0;
  for (; at < text.size(); ++at) {
    char c = text[at];
    std::uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      break;
    }
    if (digit >= base) break;
    number = number * base + digit;
  }
  return negative ? 0u - number : number;
}

}  // namespace

namespace {

// The file's text, by the rules above.
std::optional<std::string> read_profile(const char* file) {
  // The host names its file with a Windows relative path (".\\segatools.ini").
  std::string path(file);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  std::optional<std::string> bytes = read_regular_file(path.c_str());
  if (!bytes) return std::nullopt;
  return text_of(std::move(*bytes));
}

std::optional<std::string> read_profile_value(const char* section, const char* key, const char* file) {
  std::optional<std::string> text = read_profile(file);
  if (!text) return std::nullopt;
  return find_value(*text, section, key);
}

}  // namespace

std::uint32_t read_profile_int(const char* section, const char* key, std::int32_t default_value,
                               const char* file) noexcept {
  std::optional<std::string> value;
  // Called from the host's polls: no memory for the file means the defaults.
  try {
    value = read_profile_value(section, key, file);
  } catch (...) {
    return static_cast<std::uint32_t>(default_value);
  }
  if (!value) return static_cast<std::uint32_t>(default_value);
  std::string_view text = unquoted(*value);
  // Windows reads the value into a buffer of 30 characters.
  text = text.substr(0, 29);
  if (text.empty()) return static_cast<std::uint32_t>(default_value);
  return parse_integer(text);
}

std::string read_profile_string(const char* section, const char* key, const char* file, bool* filled) {
  if (filled != nullptr) *filled = false;
  std::optional<std::string> value = read_profile_value(section, key, file);
  if (!value) return {};
  std::string text(unquoted(*value).substr(0, PROFILE_STRING_LIMIT - 1));
  if (filled != nullptr) *filled = text.size() == PROFILE_STRING_LIMIT - 1;
  return text;
}

std::vector<std::string> profile_section_names(const char* file) {
  std::optional<std::string> text = read_profile(file);
  if (!text) return {};
  return section_names(*text);
}

}  // namespace lumenport::platform

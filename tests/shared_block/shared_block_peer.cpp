// The shared input block between a 32-bit and a 64-bit process. The same source
// is built for both; one build creates the block and runs the other on it:
//
//   shared_block_peer create OTHER_PEER_EXE
//   shared_block_peer open BACKING_FILE BITS     (run by the creator)
//
// The creator makes the block, as the library's input thread does, in a
// temporary folder of its own (TMP and TEMP, which the child inherits), writes a
// pattern and runs OTHER_PEER_EXE (a file beside itself) with `open`. The child
// checks that it is of the other bitness, that it finds the block under the same
// backing file, that an opened block is 4096 bytes long (the page its view
// occupies) and holds the pattern, writes an answer through a read-write open
// (as the library's entry points open it) and reads it back through a read-only
// one (as the panel does). The creator then sees the answer in its own view.
// The creator holds the block's writer lock meanwhile, as a game does: the child,
// of the other bitness, finds it held.
// Each prints what it saw; any mismatch is a FAIL line and exit status 1.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "shared_input.hpp"

namespace {

using namespace lumenport::shared_block;

constexpr unsigned BITS = sizeof(void*) * 8;
constexpr std::uint32_t OPENED_LENGTH = 4096;
constexpr std::uint8_t PATTERN = 0xA0;  // byte i of the creator is PATTERN + i
constexpr std::uint8_t ANSWER = 0x50;   // byte i of the child's answer is ANSWER + i

int failures = 0;

void check(bool ok, const std::string& what) {
  std::printf("%d-bit %s: %s\n", BITS, ok ? "ok" : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

bool holds(const std::uint8_t* base, std::uint8_t first) {
  for (std::uint32_t i = 0; i < SHARED_INPUT_SIZE; ++i) {
    if (load_byte(base + i) != static_cast<std::uint8_t>(first + i)) return false;
  }
  return true;
}

std::wstring own_folder() {
  wchar_t path[MAX_PATH * 2];
  DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(sizeof path / sizeof path[0]));
  std::wstring self(path, length);
  std::size_t slash = self.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"." : self.substr(0, slash);
}

std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Runs the other peer with the console handles of this one; its exit status.
DWORD run_child(const std::wstring& exe, const std::wstring& arguments) {
  std::wstring command_line = L"\"" + exe + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    std::printf("%d-bit: cannot start the other peer, os error %lu\n", BITS, GetLastError());
    return 1;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return status;
}

int create(const std::string& other_peer) {
  // A temporary folder of this run's own, so that no block of another test or
  // session is in the way; the child inherits it.
  wchar_t base[MAX_PATH + 1];
  DWORD base_length = GetTempPathW(MAX_PATH + 1, base);
  if (base_length == 0 || base_length > MAX_PATH) {
    std::printf("%d-bit: no temporary directory\n", BITS);
    return 1;
  }
  std::filesystem::path temp =
      std::filesystem::path(std::wstring(base, base_length)) / ("lumenport-peer-" + std::to_string(GetCurrentProcessId()));
  std::error_code error;
  std::filesystem::remove_all(temp, error);
  if (!std::filesystem::create_directories(temp, error)) {
    std::printf("%d-bit: cannot create %s\n", BITS, temp.string().c_str());
    return 1;
  }
  SetEnvironmentVariableW(L"TMP", temp.wstring().c_str());
  SetEnvironmentVariableW(L"TEMP", temp.wstring().c_str());

  {
    auto block = obtain_shared_input(Ownership::Owned);
    if (!block) {
      check(false, "create the block: " + block.error());
    } else {
      const std::string path = backing_file_path(SHARED_INPUT_ID);
      check(block.value().length() == SHARED_INPUT_SIZE,
            "created the block, length " + std::to_string(block.value().length()) + ", backing file " + path);
      for (std::uint32_t i = 0; i < SHARED_INPUT_SIZE; ++i) {
        store_byte(block.value().base() + i, static_cast<std::uint8_t>(PATTERN + i));
      }
      auto lock = WriterLock::take(SHARED_INPUT_ID);
      check(lock.ok(), "holds the writer lock" + (lock ? std::string() : ": " + lock.error().display()));
      const unsigned other_bits = BITS == 32 ? 64 : 32;
      DWORD status = run_child(own_folder() + L"\\" + widen(other_peer),
                               L"open \"" + widen(path) + L"\" " + std::to_wstring(other_bits));
      check(status == 0, "the " + std::to_string(other_bits) + "-bit peer exited with " + std::to_string(status));
      check(holds(block.value().base(), ANSWER), "sees the other peer's answer in its own view");
    }
  }
  std::filesystem::remove_all(temp, error);
  return failures == 0 ? 0 : 1;
}

int open(const std::string& creator_path, unsigned expected_bits) {
  check(BITS == expected_bits, "runs as a " + std::to_string(expected_bits) + "-bit process");
  check(backing_file_path(SHARED_INPUT_ID) == creator_path, "same backing file " + backing_file_path(SHARED_INPUT_ID));
  {
    auto lock = WriterLock::take(SHARED_INPUT_ID);
    check(!lock && lock.error().lock_held_elsewhere(),
          "finds the writer lock held by the other peer" + (lock ? std::string(": taken") : ""));
  }
  {
    auto block = obtain_shared_input(Ownership::Borrowed);
    if (!block) {
      check(false, "open the block: " + block.error());
      return 1;
    }
    check(block.value().length() == OPENED_LENGTH,
          "opened the block, length " + std::to_string(block.value().length()));
    check(holds(block.value().base(), PATTERN), "reads the creator's bytes");
    for (std::uint32_t i = 0; i < SHARED_INPUT_SIZE; ++i) {
      store_byte(block.value().base() + i, static_cast<std::uint8_t>(ANSWER + i));
    }
  }
  auto reader = SharedInputHandle::open_read_only(SHARED_INPUT_ID, SHARED_INPUT_SIZE);
  if (!reader) {
    check(false, "open the block read-only: " + reader.error().display());
  } else {
    check(reader.value().length() == OPENED_LENGTH,
          "opened the block read-only, length " + std::to_string(reader.value().length()));
    check(holds(reader.value().base(), ANSWER), "reads its answer back read-only");
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "create" && argc == 3) return create(argv[2]);
  if (command == "open" && argc == 4) return open(argv[2], static_cast<unsigned>(std::stoul(argv[3])));
  std::fprintf(stderr, "usage: shared_block_peer create OTHER_PEER_EXE | open BACKING_FILE BITS\n");
  return 2;
}

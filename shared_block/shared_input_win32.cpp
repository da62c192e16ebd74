// Windows form of the facility: a named file mapping over a backing file in a
// folder of the user's temporary directory.
#include <windows.h>

#include "platform.hpp"
#include "shared_input.hpp"
#include "utf8.hpp"

namespace lumenport::shared_block {

static_assert(BLOCK_NOT_FOUND == ERROR_FILE_NOT_FOUND);
static_assert(LOCK_HELD_ELSEWHERE == ERROR_LOCK_VIOLATION);

namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::wstring widen(std::string_view text) {
  // Ids and folder names are ASCII.
  return std::wstring(text.begin(), text.end());
}

std::wstring temporary_directory() {
  // GetTempPath2W exists from Windows 10 build 20348 / 11 on; older systems only
  // have GetTempPathW.
  using GetTempPath2WFn = DWORD(WINAPI*)(DWORD, LPWSTR);
  static const auto get_temp_path2 =
      reinterpret_cast<GetTempPath2WFn>(platform::system_function("kernel32.dll", "GetTempPath2W"));
  wchar_t buffer[MAX_PATH + 2];
  DWORD length = get_temp_path2 != nullptr ? get_temp_path2(MAX_PATH + 1, buffer)
                                           : GetTempPathW(MAX_PATH + 1, buffer);
  if (length == 0 || length > MAX_PATH + 1) return std::wstring();
  return std::wstring(buffer, length);
}

bool is_directory(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A name that already exists counts as made when it is a folder (another process
// made it meanwhile); anything else there is ERROR_DIRECTORY, as the native
// build reports ENOTDIR, and not a success that the file step would trip over.
DWORD existing_directory(const std::wstring& path) { return is_directory(path) ? 0 : ERROR_DIRECTORY; }

// Creates the folder and any missing parents. Returns 0 or the OS error code.
DWORD make_directories(const std::wstring& path) {
  if (is_directory(path)) return 0;
  if (CreateDirectoryW(path.c_str(), nullptr)) return 0;
  DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS) return existing_directory(path);
  if (error == ERROR_PATH_NOT_FOUND) {
    std::size_t separator = path.find_last_of(L"\\/");
    if (separator != std::wstring::npos && separator > 0) {
      DWORD parent = make_directories(path.substr(0, separator));
      if (parent != 0) return parent;
      if (CreateDirectoryW(path.c_str(), nullptr)) return 0;
      error = GetLastError();
      if (error == ERROR_ALREADY_EXISTS) return existing_directory(path);
    }
  }
  return error;
}

// Where the backing file of the block with this id lives, and the folder that
// holds it: both empty when the temporary directory is unknown.
struct BackingFile {
  std::wstring directory;
  std::wstring path;
};

BackingFile backing_file(std::string_view id) {
  std::wstring directory = temporary_directory();
  if (directory.empty()) return {};
  if (directory.back() != L'\\' && directory.back() != L'/') directory += L'\\';
  directory += widen(FACILITY_DIRECTORY);
  std::wstring path = directory + L"\\" + widen(id);
  return {std::move(directory), std::move(path)};
}

// The backing file's path, once its folder is there.
Result<std::wstring, SharedInputError> prepared_backing_file(std::string_view id) {
  BackingFile file = backing_file(id);
  // Without it the folder would land in the host's current directory, where
  // other processes would not look.
  if (file.directory.empty()) {
    DWORD error = GetLastError();
    return failure(SharedInputError{SharedInputErrorKind::OsError, error != 0 ? error : ERROR_BUFFER_OVERFLOW});
  }
  if (DWORD error = make_directories(file.directory); error != 0) {
    return failure(SharedInputError{SharedInputErrorKind::OsError, error});
  }
  return std::move(file.path);
}

std::uint32_t last_error_low16() { return GetLastError() & 0xFFFFu; }

bool valid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

}  // namespace

std::string backing_file_path(std::string_view id) { return utf8_from_utf16(backing_file(id).path); }

Result<SharedInputHandle, SharedInputError> SharedInputHandle::create(std::string_view id,
                                                                      std::uint32_t size) {
  auto prepared = prepared_backing_file(id);
  if (!prepared) return failure(prepared.error());
  const std::wstring& path = prepared.value();
  std::wstring name = widen(id);

  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (!valid(file)) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
      return failure(SharedInputError{SharedInputErrorKind::IdExists, 0});
    }
    return failure(SharedInputError{SharedInputErrorKind::CreateFailed, error});
  }
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, size, name.c_str());
  if (!valid(mapping)) {
    std::uint32_t error = last_error_low16();
    CloseHandle(file);
    if (error == ERROR_ALREADY_EXISTS) return failure(SharedInputError{SharedInputErrorKind::IdExists, 0});
    return failure(SharedInputError{SharedInputErrorKind::CreateFailed, error});
  }
  void* view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
  if (view == nullptr) {
    std::uint32_t error = last_error_low16();
    CloseHandle(mapping);
    CloseHandle(file);
    return failure(SharedInputError{SharedInputErrorKind::CreateFailed, error});
  }
  SharedInputHandle handle;
  handle.id_ = std::string(id);
  handle.base_ = static_cast<std::uint8_t*>(view);
  handle.length_ = size;
  handle.owner_ = true;
  handle.mapping_ = reinterpret_cast<std::intptr_t>(mapping);
  handle.backing_file_ = reinterpret_cast<std::intptr_t>(file);
  return handle;
}

Result<SharedInputHandle, SharedInputError> SharedInputHandle::open_existing(std::string_view id, std::uint32_t size,
                                                                             bool read_only) {
  auto prepared = prepared_backing_file(id);
  if (!prepared) return failure(prepared.error());
  const std::wstring& path = prepared.value();
  std::wstring name = widen(id);

  HANDLE file = CreateFileW(path.c_str(), read_only ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE, SHARE_ALL, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  static_assert(ERROR_FILE_NOT_FOUND == BLOCK_NOT_FOUND, "a missing block reads as block_not_found()");
  if (!valid(file)) return failure(SharedInputError{SharedInputErrorKind::OpenFailed, BLOCK_NOT_FOUND});
  // While a process maps the block this opens that mapping by its name; a
  // reader asks for a read-only mapping and view, so nothing it holds can write.
  HANDLE mapping = CreateFileMappingW(file, nullptr, read_only ? PAGE_READONLY : PAGE_READWRITE, 0, size, name.c_str());
  if (!valid(mapping)) {
    std::uint32_t error = last_error_low16();
    CloseHandle(file);
    if (error == ERROR_ALREADY_EXISTS) return failure(SharedInputError{SharedInputErrorKind::IdExists, 0});
    return failure(SharedInputError{SharedInputErrorKind::OpenFailed, error});
  }
  void* view = MapViewOfFile(mapping, read_only ? FILE_MAP_READ : FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
  if (view == nullptr) {
    std::uint32_t error = last_error_low16();
    CloseHandle(mapping);
    CloseHandle(file);
    return failure(SharedInputError{SharedInputErrorKind::OpenFailed, error});
  }
  MEMORY_BASIC_INFORMATION region{};
  if (VirtualQuery(view, &region, sizeof region) < sizeof region) {
    std::uint32_t error = GetLastError();
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    CloseHandle(file);
    return failure(SharedInputError{SharedInputErrorKind::OsError, error});
  }
  SharedInputHandle handle;
  handle.id_ = std::string(id);
  handle.base_ = static_cast<std::uint8_t*>(view);
  handle.length_ = static_cast<std::uint32_t>(region.RegionSize);
  handle.owner_ = false;
  handle.mapping_ = reinterpret_cast<std::intptr_t>(mapping);
  handle.backing_file_ = reinterpret_cast<std::intptr_t>(file);
  return handle;
}

Result<WriterLock, WriterLockError> WriterLock::take(std::string_view id) {
  WriterLockError error{WriterLockFailure::NoFacility, 0, {}, {}};
  if (const std::string backing = backing_file_path(id); !backing.empty()) error.path = backing + WRITER_LOCK_SUFFIX;
  auto prepared = prepared_backing_file(id);
  if (!prepared) {
    error.code = prepared.error().code;
    return failure(std::move(error));
  }
  const std::wstring& backing = prepared.value();
  const std::wstring path = backing + widen(WRITER_LOCK_SUFFIX);
  // Shared like the backing file, so that nothing else that opens it (a virus
  // scanner, a backup) makes the lock look taken: the lock on its first byte is.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (!valid(file)) {
    error.code = GetLastError();
    // ERROR_ACCESS_DENIED comes alike for a folder at the name, a read-only
    // file there and a folder that takes no new file: what stands at the name
    // tells them apart.
    const DWORD standing = GetFileAttributesW(path.c_str());
    if (standing != INVALID_FILE_ATTRIBUTES) {
      error.failure = WriterLockFailure::InTheWay;
      error.problem = (standing & FILE_ATTRIBUTE_DIRECTORY) != 0
                          ? std::string("is a folder")
                          : "cannot be opened (os error " + std::to_string(error.code) + ")";
    } else if (GetFileAttributesW(backing.c_str()) != INVALID_FILE_ATTRIBUTES) {
      // The block would open without its lock.
      error.failure = WriterLockFailure::CannotMake;
    }
    return failure(std::move(error));
  }
  OVERLAPPED first_byte{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &first_byte)) {
    error.code = GetLastError();
    CloseHandle(file);
    if (error.code == ERROR_LOCK_VIOLATION) {
      error.failure = WriterLockFailure::HeldElsewhere;
    } else if (error.code == ERROR_NOT_SUPPORTED) {
      error.failure = WriterLockFailure::NoLocks;
    } else {
      error.failure = WriterLockFailure::InTheWay;
      error.problem = "cannot be locked (os error " + std::to_string(error.code) + ")";
    }
    return failure(std::move(error));
  }
  WriterLock lock;
  lock.file_ = reinterpret_cast<std::intptr_t>(file);
  return lock;
}

// Closing the handle releases its lock.
WriterLock::~WriterLock() {
  if (file_ != -1) CloseHandle(reinterpret_cast<HANDLE>(file_));
}

void SharedInputHandle::release() noexcept {
  if (base_ == nullptr) return;
  if (owner_) {
    // Retire the backing file: a handle that deletes on close renames it aside,
    // so later opens by the id fail and the file goes once nobody holds it.
    auto prepared = prepared_backing_file(id_);
    if (prepared) {
      const std::wstring& path = prepared.value();
      HANDLE retiring = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, SHARE_ALL, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                                    nullptr);
      if (valid(retiring)) {
        std::wstring retired = path + widen(RETIRED_SUFFIX);
        MoveFileExW(path.c_str(), retired.c_str(), MOVEFILE_REPLACE_EXISTING);
        CloseHandle(retiring);
      }
    }
  }
  UnmapViewOfFile(base_);
  CloseHandle(reinterpret_cast<HANDLE>(mapping_));
  CloseHandle(reinterpret_cast<HANDLE>(backing_file_));
  base_ = nullptr;
  length_ = 0;
  owner_ = false;
  mapping_ = 0;
  backing_file_ = -1;
  id_.clear();
}

}  // namespace lumenport::shared_block

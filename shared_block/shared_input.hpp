// The named shared-memory facility and the block that holds the controller's
// latest input report.
//
// A block is a file mapping named by its id whose storage is a backing file in
// a fixed folder of the user's temporary directory. Every mapping of the same id,
// in any process of the user, sees the same bytes. Nothing guards the bytes:
// callers read and write them one byte at a time with load_byte / store_byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "result.hpp"

namespace lumenport::shared_block {

inline constexpr char SHARED_INPUT_ID[] = "eedf4e6813980e83cb281e79dbefc55e";
inline constexpr std::uint32_t SHARED_INPUT_SIZE = 11;
// The folder under the temporary directory that holds every backing file.
inline constexpr char FACILITY_DIRECTORY[] = "lumenport-shmem";
// Appended to the id when an owner retires its backing file.
inline constexpr char RETIRED_SUFFIX[] = "_deleted";
// Appended to the id for the file, beside the backing file, whose lock the
// block's writer holds (WriterLock).
inline constexpr char WRITER_LOCK_SUFFIX[] = "_writer";

enum class SharedInputErrorKind : std::uint8_t { IdExists, CreateFailed, OpenFailed, OsError };

// The code of an open that found no block of its id: ERROR_FILE_NOT_FOUND on
// Windows, ENOENT natively (both 2). Natively a backing file this user may not
// open counts as not found too.
inline constexpr std::uint32_t BLOCK_NOT_FOUND = 2;

// The code of a WriterLock that another process holds: ERROR_LOCK_VIOLATION on
// Windows, EWOULDBLOCK natively.
#if defined(_WIN32)
inline constexpr std::uint32_t LOCK_HELD_ELSEWHERE = 33;
#else
inline constexpr std::uint32_t LOCK_HELD_ELSEWHERE = 11;
#endif

// Why WriterLock::take failed.
enum class WriterLockFailure : std::uint8_t {
  // Another process holds the lock.
  HeldElsewhere,
  // The block cannot be had here either: the facility folder cannot be made or
  // opened, or the lock file cannot be made in it and no backing file stands
  // beside it, or (natively) the file system is read-only, so that obtaining
  // the block, which opens it for writing, fails too.
  NoFacility,
  // The lock's file system takes no locks (ENOLCK, EOPNOTSUPP natively;
  // ERROR_NOT_SUPPORTED on Windows).
  NoLocks,
  // Something stands at the lock's name that is not a lock file this process
  // can use: a folder, natively a link (never followed), a file that is not a
  // regular one of this user with one name, or one that cannot be opened or
  // locked for a reason other than another process holding it.
  InTheWay,
  // Nothing stands at the lock's name and the lock file cannot be made (a
  // read-only or full folder), while the block's backing file stands beside it:
  // the block can be had, its lock cannot.
  CannotMake,
};

struct WriterLockError {
  WriterLockFailure failure;
  std::uint32_t code;   // the OS error code; 0 where the facility's own check refused the file
  std::string path;     // the lock file's path (UTF-8); empty when the temporary directory is unknown
  std::string problem;  // for InTheWay, what stands there: "is a folder", "cannot be opened (os error 13)", ...

  // The failure in words, beginning with the lock file's path where there is one.
  std::string display() const;
  bool lock_held_elsewhere() const { return failure == WriterLockFailure::HeldElsewhere; }
};

struct SharedInputError {
  SharedInputErrorKind kind;
  std::uint32_t code;  // the OS error code; unused for IdExists

  std::string display() const;
  // No block of the id exists (as far as this user can tell): nobody has created
  // one, or its owner has retired it.
  bool block_not_found() const { return kind == SharedInputErrorKind::OpenFailed && code == BLOCK_NOT_FOUND; }
  bool operator==(const SharedInputError&) const = default;
};

// One mapping of a block. Move-only; destroying it releases the mapping and,
// when `owner` is set, retires the backing file so that later opens fail.
class SharedInputHandle {
 public:
  static Result<SharedInputHandle, SharedInputError> create(std::string_view id, std::uint32_t size);
  static Result<SharedInputHandle, SharedInputError> open(std::string_view id, std::uint32_t size);
  // Opens an existing block for reading only, by the same rules as open, for
  // tools that watch it: the backing file is opened and mapped for reading
  // (natively O_RDONLY and PROT_READ; on Windows GENERIC_READ, PAGE_READONLY and
  // FILE_MAP_READ), so no write through the view can ever be made, and the file
  // is never extended: one that holds fewer than `size` bytes fails as
  // OpenFailed (natively ENODATA; on Windows the mapping's own error when no
  // process maps the block). Such a handle is never to be made the owner.
  static Result<SharedInputHandle, SharedInputError> open_read_only(std::string_view id, std::uint32_t size);

  SharedInputHandle(SharedInputHandle&& other) noexcept;
  SharedInputHandle& operator=(SharedInputHandle&& other) noexcept;
  SharedInputHandle(const SharedInputHandle&) = delete;
  SharedInputHandle& operator=(const SharedInputHandle&) = delete;
  ~SharedInputHandle();

  void set_owner(bool owner) { owner_ = owner; }
  bool owner() const { return owner_; }
  std::uint8_t* base() const { return base_; }
  // Bytes usable through base(): the size for the creator, the whole pages of the
  // view for a handle that opened an existing block.
  std::uint32_t length() const { return length_; }
  const std::string& id() const { return id_; }
  // The backing file's OS handle (natively the descriptor, on Windows the file
  // HANDLE), for callers that look at the file itself (its size, its access).
  std::intptr_t native_file() const { return backing_file_; }

 private:
  SharedInputHandle() = default;
  // open and open_read_only.
  static Result<SharedInputHandle, SharedInputError> open_existing(std::string_view id, std::uint32_t size,
                                                                   bool read_only);
  void release() noexcept;

  std::string id_;
  std::uint8_t* base_ = nullptr;
  std::uint32_t length_ = 0;
  bool owner_ = false;
  // OS handles: on Windows the file-mapping and file HANDLEs, on POSIX the file
  // descriptor (in backing_file_) and nothing in mapping_.
  std::intptr_t mapping_ = 0;
  std::intptr_t backing_file_ = -1;
};

// The right to write the block with this id, which one process in the machine
// holds at a time: an exclusive lock on the file named as the id followed by
// WRITER_LOCK_SUFFIX beside the backing file (LockFileEx on Windows, flock
// natively; the file itself stays, empty). The system releases the lock when
// the process ends, however it ends; destroying the object releases it too.
// Mappings of the block are not affected: readers (and a writer that holds no
// lock) map it as before. Move-only.
class WriterLock {
 public:
  // Takes the lock without waiting; the error says why it could not be had
  // (WriterLockFailure).
  static Result<WriterLock, WriterLockError> take(std::string_view id);

  WriterLock(WriterLock&& other) noexcept : file_(other.file_) { other.file_ = -1; }
  WriterLock& operator=(WriterLock&&) = delete;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  ~WriterLock();

 private:
  WriterLock() = default;
  // The locked file's descriptor natively, its HANDLE on Windows; -1 for none.
  std::intptr_t file_ = -1;
};

// Where the backing file of the block with this id lives (UTF-8), for tools that
// watch it. Creates nothing; empty when the temporary directory is unknown.
std::string backing_file_path(std::string_view id);

// Whether releasing a handle retires the block (the input thread's), or only
// lets go of its mapping (every other one).
enum class Ownership : bool { Borrowed, Owned };

// The block shared between the input thread and the readers: created with 11
// bytes, or opened when it exists already; the handle owns it as `ownership`
// says. The error is the text a log record prints.
Result<SharedInputHandle, std::string> obtain_shared_input(Ownership ownership);

// Single-byte accesses to a block's bytes, which other threads and processes
// write at any moment.
inline std::uint8_t load_byte(const std::uint8_t* byte) {
  return __atomic_load_n(byte, __ATOMIC_RELAXED);
}
inline void store_byte(std::uint8_t* byte, std::uint8_t value) {
  __atomic_store_n(byte, value, __ATOMIC_RELAXED);
}

}  // namespace lumenport::shared_block

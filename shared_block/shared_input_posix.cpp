// POSIX form of the facility: the backing file is the storage, a shared mmap of it
// is the view. It behaves as the Windows form does where other processes and the
// user can see it: the same folder and file names, exclusive creation, the same
// lengths, the same retirement and the same error kinds, with errno as the code.
// Unlike the Windows temporary directory, /tmp is shared by every user, so the
// folder and the backing file are checked before use (see below): a link, or
// another user's folder or file, fails as ELOOP or EPERM. Every byte of the
// backing file is reserved on disk before it is mapped.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "shared_input.hpp"

namespace lumenport::shared_block {

static_assert(BLOCK_NOT_FOUND == ENOENT);
static_assert(LOCK_HELD_ELSEWHERE == EWOULDBLOCK);

namespace {

std::string temporary_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return "/tmp";
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// mkdir -p with mode 0700; whatever already stands at a name (made meanwhile by
// another process, or something else) is left for the caller to judge.
int make_directories(const std::string& path) {
  if (is_directory(path)) return 0;
  std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    int parent = make_directories(path.substr(0, slash));
    if (parent != 0) return parent;
  }
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return 0;
  return errno;
}

std::string facility_path() { return temporary_directory() + "/" + FACILITY_DIRECTORY; }

// The facility folder, opened. The temporary directory may be shared with other
// users (/tmp), so the folder is used only when it is a real directory, not a
// link, and belongs to this user; group and other bits on it (a folder made by
// something with a wider mode) are cleared, so that from here on nobody else
// can enter it. What another user may have left in it while it was open is met
// by the rules for the backing file. Returns the descriptor, or -errno.
int open_facility_directory() {
  const std::string path = facility_path();
  if (int error = make_directories(path); error != 0) return -error;
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) return -errno;
  if (S_ISLNK(entry.st_mode)) return -ELOOP;
  if (!S_ISDIR(entry.st_mode)) return -ENOTDIR;
  // The checks below are made on the folder this descriptor holds, whatever the
  // name points at by then.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct stat info {};
  int error = 0;
  if (::fstat(fd, &info) != 0) {
    error = errno;
  } else if (info.st_uid != ::geteuid()) {
    error = EPERM;
  } else if ((info.st_mode & 077) != 0 && ::fchmod(fd, info.st_mode & 0700) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::close(fd);
    return -error;
  }
  return fd;
}

Result<int, SharedInputError> facility_directory() {
  int fd = open_facility_directory();
  if (fd < 0) return failure(SharedInputError{SharedInputErrorKind::OsError, static_cast<std::uint32_t>(-fd)});
  return fd;
}

// An existing backing file is used only when it is a regular file of this user
// with no other name: not a link (refused by O_NOFOLLOW), not another user's
// file, not a second name of some other file of this user.
int check_backing_file(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno;
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_nlink != 1) return EPERM;
  return 0;
}

// What stands at the lock's name, when it is not a lock file this process may
// use: the same rules as for the backing file. Empty for a usable one.
std::string unusable_lock_file(const struct stat& info) {
  if (S_ISDIR(info.st_mode)) return "is a folder";
  if (S_ISLNK(info.st_mode)) return "is a link";
  if (!S_ISREG(info.st_mode)) return "is not a regular file";
  if (info.st_uid != ::geteuid()) return "belongs to another user";
  if (info.st_nlink != 1) return "has another name besides this one";
  return {};
}

std::uint32_t page_size() { return static_cast<std::uint32_t>(::sysconf(_SC_PAGESIZE)); }

// The file-mapping step: the mapping's size is at least `size`, so a shorter file
// grows to it with zero bytes. The bytes are reserved on disk, not left sparse:
// a full file system then fails here instead of raising SIGBUS at the first
// access through the view.
int extend_to(int fd, std::uint32_t size) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno;
  if (info.st_size < static_cast<off_t>(size)) return ::posix_fallocate(fd, 0, size);
  return 0;
}

}  // namespace

std::string backing_file_path(std::string_view id) {
  return facility_path() + "/" + std::string(id);
}

Result<SharedInputHandle, SharedInputError> SharedInputHandle::create(std::string_view id,
                                                                      std::uint32_t size) {
  auto directory = facility_directory();
  if (!directory) return failure(directory.error());
  const std::string name(id);

  // O_EXCL never follows a link at the name: one standing there is IdExists,
  // and the open then refuses it.
  int fd = ::openat(directory.value(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  int open_error = errno;
  ::close(directory.value());
  if (fd < 0) {
    if (open_error == EEXIST) return failure(SharedInputError{SharedInputErrorKind::IdExists, 0});
    return failure(SharedInputError{SharedInputErrorKind::CreateFailed, static_cast<std::uint32_t>(open_error)});
  }
  if (int error = extend_to(fd, size); error != 0) {
    ::close(fd);
    return failure(SharedInputError{SharedInputErrorKind::CreateFailed, static_cast<std::uint32_t>(error)});
  }
  void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    int error = errno;
    ::close(fd);
    return failure(SharedInputError{SharedInputErrorKind::CreateFailed, static_cast<std::uint32_t>(error)});
  }
  SharedInputHandle handle;
  handle.id_ = std::string(id);
  handle.base_ = static_cast<std::uint8_t*>(view);
  handle.length_ = size;
  handle.owner_ = true;
  handle.backing_file_ = fd;
  return handle;
}

Result<SharedInputHandle, SharedInputError> SharedInputHandle::open_existing(std::string_view id, std::uint32_t size,
                                                                             bool read_only) {
  auto directory = facility_directory();
  if (!directory) return failure(directory.error());
  const std::string name(id);

  // Without O_NONBLOCK, opening a FIFO that stands at the name would wait for a
  // writer; with it, the open returns and the FIFO is refused below like any
  // other file that is not a regular one. A regular file ignores the flag.
  int fd = ::openat(directory.value(), name.c_str(),
                    (read_only ? O_RDONLY : O_RDWR) | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  int open_error = errno;
  ::close(directory.value());
  if (fd < 0) {
    // A missing file, or one this user may not open, is "not found"; a link at
    // the name is refused as such.
    return failure(SharedInputError{SharedInputErrorKind::OpenFailed,
                                    open_error == ELOOP ? static_cast<std::uint32_t>(ELOOP) : BLOCK_NOT_FOUND});
  }
  auto refuse = [fd](int error) {
    ::close(fd);
    return failure(SharedInputError{SharedInputErrorKind::OpenFailed, static_cast<std::uint32_t>(error)});
  };
  if (int error = check_backing_file(fd); error != 0) return refuse(error);
  if (read_only) {
    // A reader cannot grow the file, and a view past its end would raise SIGBUS
    // at the first load.
    struct stat info {};
    if (::fstat(fd, &info) != 0) return refuse(errno);
    if (info.st_size < static_cast<off_t>(size)) return refuse(ENODATA);
  } else if (int error = extend_to(fd, size); error != 0) {
    return refuse(error);
  }
  void* view = ::mmap(nullptr, size, read_only ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) return refuse(errno);
  SharedInputHandle handle;
  handle.id_ = std::string(id);
  handle.base_ = static_cast<std::uint8_t*>(view);
  // The region the view occupies: whole pages.
  std::uint32_t page = page_size();
  handle.length_ = (size + page - 1) / page * page;
  handle.owner_ = false;
  handle.backing_file_ = fd;
  return handle;
}

Result<WriterLock, WriterLockError> WriterLock::take(std::string_view id) {
  const std::string name = std::string(id) + WRITER_LOCK_SUFFIX;
  WriterLockError error{WriterLockFailure::NoFacility, 0, facility_path() + "/" + name, {}};
  const int directory = open_facility_directory();
  if (directory < 0) {
    error.code = static_cast<std::uint32_t>(-directory);
    return failure(std::move(error));
  }
  // Checked as the backing file is; a link at the name is refused, never followed.
  const int fd = ::openat(directory, name.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC,
                          0600);
  if (fd < 0) {
    error.code = static_cast<std::uint32_t>(errno);
    // The open says the same for a folder that takes no new file and for a file
    // at the name that this user may not open: what stands there tells them apart.
    // On a read-only file system the block, opened for writing, cannot be had
    // either, whatever stands at either name.
    struct stat standing {};
    if (error.code != EROFS) {
      if (::fstatat(directory, name.c_str(), &standing, AT_SYMLINK_NOFOLLOW) == 0) {
        error.failure = WriterLockFailure::InTheWay;
        error.problem = unusable_lock_file(standing);
        if (error.problem.empty()) error.problem = "cannot be opened (os error " + std::to_string(error.code) + ")";
      } else if (::fstatat(directory, std::string(id).c_str(), &standing, AT_SYMLINK_NOFOLLOW) == 0) {
        // The block would open without its lock.
        error.failure = WriterLockFailure::CannotMake;
      }
    }
    ::close(directory);
    return failure(std::move(error));
  }
  ::close(directory);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    error.code = static_cast<std::uint32_t>(errno);
    error.failure = WriterLockFailure::InTheWay;
    error.problem = "cannot be opened (os error " + std::to_string(error.code) + ")";
  } else {
    error.problem = unusable_lock_file(info);
    if (!error.problem.empty()) error.failure = WriterLockFailure::InTheWay;
  }
  if (error.problem.empty()) {
    // flock's lock belongs to this open file: it goes when every descriptor of
    // it is closed, at the latest as the process ends.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      WriterLock lock;
      lock.file_ = fd;
      return lock;
    }
    const int lock_error = errno;
    error.code = static_cast<std::uint32_t>(lock_error);
    if (lock_error == EWOULDBLOCK) {
      error.failure = WriterLockFailure::HeldElsewhere;
    } else if (lock_error == ENOLCK || lock_error == EOPNOTSUPP) {
      error.failure = WriterLockFailure::NoLocks;
    } else {
      error.failure = WriterLockFailure::InTheWay;
      error.problem = "cannot be locked (os error " + std::to_string(lock_error) + ")";
    }
  }
  ::close(fd);
  return failure(std::move(error));
}

WriterLock::~WriterLock() {
  if (file_ != -1) ::close(static_cast<int>(file_));
}

void SharedInputHandle::release() noexcept {
  if (base_ == nullptr) return;
  if (owner_) {
    // Retire the backing file: rename it aside and let it go once nobody holds
    // it, so that later opens by the id fail and a later create starts afresh.
    int directory = open_facility_directory();
    if (directory >= 0) {
      int fd = ::openat(directory, id_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        std::string retired = id_ + RETIRED_SUFFIX;
        // The descriptor is not used beyond the open: it makes sure that a file
        // this process may open stands at the name (O_NOFOLLOW: not a link) before
        // the name is taken away. Renamed aside and unlinked, the file is gone at
        // once for later opens, while its data lives on for whoever still maps it.
        if (::renameat(directory, id_.c_str(), directory, retired.c_str()) == 0) {
          ::unlinkat(directory, retired.c_str(), 0);
        } else {
          ::unlinkat(directory, id_.c_str(), 0);
        }
        ::close(fd);
      }
      ::close(directory);
    }
  }
  ::munmap(base_, length_);
  ::close(static_cast<int>(backing_file_));
  base_ = nullptr;
  length_ = 0;
  owner_ = false;
  backing_file_ = -1;
  id_.clear();
}

}  // namespace lumenport::shared_block

// POSIX form of the facility: the backing file is the storage, a shared mmap of it
// is the view. It behaves as the Windows form does where other processes and the
// user can see it: the same folder and file names, exclusive creation, the same
// lengths, the same retirement and the same error kinds, with errno as the code.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "shared_input.hpp"

namespace lumenport::shared_block {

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

// mkdir -p; a folder that appears meanwhile (another process) counts as made.
int make_directories(const std::string& path) {
  if (is_directory(path)) return 0;
  std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    int parent = make_directories(path.substr(0, slash));
    if (parent != 0) return parent;
  }
  if (::mkdir(path.c_str(), 0700) == 0 || (errno == EEXIST && is_directory(path))) return 0;
  return errno == EEXIST ? ENOTDIR : errno;
}

Result<std::string, SharedInputError> facility_directory() {
  std::string directory = temporary_directory() + "/" + FACILITY_DIRECTORY;
  if (int error = make_directories(directory); error != 0) {
    return failure(SharedInputError{SharedInputErrorKind::OsError, static_cast<std::uint32_t>(error)});
  }
  return directory;
}

std::uint32_t page_size() { return static_cast<std::uint32_t>(::sysconf(_SC_PAGESIZE)); }

// The file-mapping step: the mapping's size is at least `size`, so a shorter file
// grows to it with zero bytes.
int extend_to(int fd, std::uint32_t size) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno;
  if (info.st_size < static_cast<off_t>(size) && ::ftruncate(fd, size) != 0) return errno;
  return 0;
}

}  // namespace

std::string backing_file_path(std::string_view id) {
  return temporary_directory() + "/" + FACILITY_DIRECTORY + "/" + std::string(id);
}

Result<SharedInputHandle, SharedInputError> SharedInputHandle::create(std::string_view id,
                                                                      std::uint32_t size) {
  auto directory = facility_directory();
  if (!directory) return failure(directory.error());
  std::string path = directory.value() + "/" + std::string(id);

  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return failure(SharedInputError{SharedInputErrorKind::IdExists, 0});
    return failure(SharedInputError{SharedInputErrorKind::CreateFailed, static_cast<std::uint32_t>(errno)});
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

Result<SharedInputHandle, SharedInputError> SharedInputHandle::open(std::string_view id,
                                                                    std::uint32_t size) {
  auto directory = facility_directory();
  if (!directory) return failure(directory.error());
  std::string path = directory.value() + "/" + std::string(id);

  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return failure(SharedInputError{SharedInputErrorKind::OpenFailed, 2});
  if (int error = extend_to(fd, size); error != 0) {
    ::close(fd);
    return failure(SharedInputError{SharedInputErrorKind::OpenFailed, static_cast<std::uint32_t>(error)});
  }
  void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    int error = errno;
    ::close(fd);
    return failure(SharedInputError{SharedInputErrorKind::OpenFailed, static_cast<std::uint32_t>(error)});
  }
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

void SharedInputHandle::release() noexcept {
  if (base_ == nullptr) return;
  if (owner_) {
    // Retire the backing file: rename it aside and let it go once nobody holds
    // it, so that later opens by the id fail and a later create starts afresh.
    auto directory = facility_directory();
    if (directory) {
      std::string path = directory.value() + "/" + id_;
      int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd >= 0) {
        std::string retired = path + RETIRED_SUFFIX;
        // The open handle was asked to delete the file on close, under whichever
        // name it has by then.
        if (::rename(path.c_str(), retired.c_str()) == 0) {
          ::unlink(retired.c_str());
        } else {
          ::unlink(path.c_str());
        }
        ::close(fd);
      }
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

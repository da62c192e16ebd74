// What both platforms share: the error texts, the move and the two opens of an
// existing block, and obtaining the input block.
#include "shared_input.hpp"

namespace lumenport::shared_block {

std::string SharedInputError::display() const {
  switch (kind) {
    case SharedInputErrorKind::IdExists:
      return "Shared memory OS specific ID already exists";
    case SharedInputErrorKind::CreateFailed:
      return "Creating the shared memory failed, os error " + std::to_string(code);
    case SharedInputErrorKind::OpenFailed:
      return "Opening the shared memory failed, os error " + std::to_string(code);
    case SharedInputErrorKind::OsError:
      break;
  }
  return "An unexpected OS error occurred, os error " + std::to_string(code);
}

// A block whose temporary directory is unknown has an empty path, so general words stand in for it
// and the sentence still has a subject.
std::string WriterLockError::display() const {
  const std::string os_error = "os error " + std::to_string(code);
  const std::string lock = path.empty() ? std::string("the writer lock") : path;
  switch (failure) {
    case WriterLockFailure::HeldElsewhere:
      return lock + " is locked by another process";
    // Shares the return after the switch, as OsError does above.
    case WriterLockFailure::NoFacility:
      break;
    case WriterLockFailure::NoLocks:
      return "the file system of " + lock + " takes no locks, " + os_error;
    case WriterLockFailure::InTheWay:
      // problem is a predicate without a subject: "is a folder" reads as the lock's path followed
      // by "is a folder". An OS code, where there is one to tell, is already inside problem.
      return lock + " " + problem;
    case WriterLockFailure::CannotMake:
      return lock + " cannot be made (" + os_error + ") in a folder that holds the input block";
  }
  return lock + " cannot be made, " + os_error;
}

// A null base_ is what release() takes for "holds nothing", so the emptied source neither unmaps
// the view nor retires the block when it is destroyed.
SharedInputHandle::SharedInputHandle(SharedInputHandle&& other) noexcept
    : id_(std::move(other.id_)),
      base_(other.base_),
      length_(other.length_),
      owner_(other.owner_),
      mapping_(other.mapping_),
      backing_file_(other.backing_file_) {
  other.base_ = nullptr;
  other.length_ = 0;
  other.owner_ = false;
  other.mapping_ = 0;
  other.backing_file_ = -1;
}

SharedInputHandle& SharedInputHandle::operator=(SharedInputHandle&& other) noexcept {
  if (this != &other) {
    // Must come before the fields are overwritten: release() reads the old id_, base_ and owner_
    // to unmap the old block and, for an owner, retire it. On self-assignment it would wipe the
    // handle being moved from, hence the check above.
    release();
    id_ = std::move(other.id_);
    base_ = other.base_;
    length_ = other.length_;
    owner_ = other.owner_;
    mapping_ = other.mapping_;
    backing_file_ = other.backing_file_;
    other.base_ = nullptr;
    other.length_ = 0;
    other.owner_ = false;
    other.mapping_ = 0;
    other.backing_file_ = -1;
  }
  return *this;
}

SharedInputHandle::~SharedInputHandle() { release(); }

// open_existing, in each platform's file, does the work.
Result<SharedInputHandle, SharedInputError> SharedInputHandle::open(std::string_view id, std::uint32_t size) {
  return open_existing(id, size, false);
}

Result<SharedInputHandle, SharedInputError> SharedInputHandle::open_read_only(std::string_view id,
                                                                              std::uint32_t size) {
  return open_existing(id, size, true);
}

// Tries create first and falls back to open only on IdExists; any other failure goes straight to
// the error text.
Result<SharedInputHandle, std::string> obtain_shared_input(Ownership ownership) {
  const bool owner = ownership == Ownership::Owned;
  auto created = SharedInputHandle::create(SHARED_INPUT_ID, SHARED_INPUT_SIZE);
  SharedInputError error{};
  if (created) {
    // create hands back a handle already marked as owner, so a Borrowed caller must have that
    // cleared, or dropping its handle would retire the block for everyone.
    created.value().set_owner(owner);
    return std::move(created).value();
  }
  error = created.error();
  if (error.kind == SharedInputErrorKind::IdExists) {
    // Someone else created it (another process, or the other caller in this
    // one): open it, once.
    auto opened = SharedInputHandle::open(SHARED_INPUT_ID, SHARED_INPUT_SIZE);
    if (opened) {
      // open returns a non-owner, so an Owned caller takes over retiring a block that someone else
      // created.
      opened.value().set_owner(owner);
      return std::move(opened).value();
    }
    // The open's error replaces IdExists. If the block is retired between the two calls, the text
    // ends in "Opening the shared memory failed, os error 2".
    error = opened.error();
  }
  return failure(std::string("Failed to create/open shared memory ") + SHARED_INPUT_ID + ": " +
                 error.display());
}

}  // namespace lumenport::shared_block

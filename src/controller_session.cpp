#include "controller_session.hpp"

#include <mutex>
#include <string>
#include <utility>

#include "failure_text.hpp"
#include "logging.hpp"
#include "record_texts.hpp"

namespace lumenport {

using zidozuze_v1::ControllerLink;

bool ControllerSession::open() {
  std::lock_guard<platform::Lock> guard(writer_lock_guard_);
  if (!hold_writer_lock()) return false;
  auto opened = ControllerLink::open(usb_context_, link_);
  if (opened) return true;
  // Nothing of this process writes the block: another game may.
  if (!link_.is_full()) {
    delete writer_lock_;
    writer_lock_ = nullptr;
  }
  LUMENPORT_RECORD(log::Error, failure_message(records::CONTROLLER_NOT_INITIALIZED, opened.error()));
  return false;
}

void ControllerSession::publish(const SharedInputHolder* holder) noexcept {
  shared_input_.store(holder, std::memory_order_release);
}

bool ControllerSession::take_back(const SharedInputHolder* holder) noexcept {
  return shared_input_.compare_exchange_strong(holder, nullptr, std::memory_order_acq_rel);
}

bool ControllerSession::holds_writer_lock() {
  std::lock_guard<platform::Lock> guard(writer_lock_guard_);
  return writer_lock_ != nullptr;
}

// Called with writer_lock_guard_ held. One process in the machine writes the
// input block: the lock is taken before any controller is opened, so a second
// game (on another controller, or with the 64-bit DLL) opens nothing, and its
// input thread never writes over the first game's input. False, after its
// record, when the open must stop: another process holds the lock, or the lock
// cannot be used while the block could be. The open goes on without the lock
// only where the block cannot be had either (the block then fails with its own
// records), or where the file system takes no locks at all, as it would have
// gone on had the library no lock.
bool ControllerSession::hold_writer_lock() {
  using shared_block::WriterLockFailure;
  if (writer_lock_ != nullptr) return true;
  auto taken = shared_block::WriterLock::take(shared_block::SHARED_INPUT_ID);
  if (taken) {
    writer_lock_ = new shared_block::WriterLock(std::move(taken).value());
    return true;
  }
  const shared_block::WriterLockError& error = taken.error();
  switch (error.failure) {
    case WriterLockFailure::NoFacility:
      return true;
    case WriterLockFailure::NoLocks:
      LUMENPORT_RECORD(log::Warn, "Going on without the controller input's lock: " + error.display());
      return true;
    case WriterLockFailure::HeldElsewhere:
      LUMENPORT_RECORD(log::Error, failure_message(records::CONTROLLER_NOT_INITIALIZED, records::INPUT_IN_USE));
      return false;
    case WriterLockFailure::InTheWay:
      LUMENPORT_RECORD(log::Error, failure_message(records::CONTROLLER_NOT_INITIALIZED,
                                                std::string(records::INPUT_LOCK_UNUSABLE) + error.display() +
                                                    ". Delete it, then start the game again."));
      return false;
    case WriterLockFailure::CannotMake:
      break;
  }
  LUMENPORT_RECORD(log::Error, failure_message(records::CONTROLLER_NOT_INITIALIZED,
                                            std::string(records::INPUT_LOCK_UNUSABLE) + error.display() +
                                                ". Make that folder writable, or delete it, then start the game again."));
  return false;
}

}  // namespace lumenport

// The process's session with the controller: the libusb context, the stored
// link, the input block's writer lock, and the host side's published mapping of
// the block. chuni_io_jvs_init opens and publishes through it; the input thread
// and the entry points read it. Constant-initialised and never torn down, like
// IoContext, which holds it.
#pragma once

#include <atomic>

#include "backends/zidozuze_v1.hpp"
#include "once_cell.hpp"
#include "platform.hpp"
#include "shared_input.hpp"

namespace lumenport {

// The host side's mapping of the input block. A type of its own for one field:
// what the session publishes is this mapping, never the input thread's (which
// owns the block and goes with that thread), and a reader sees that in the name
// of the pointer's type.
struct SharedInputHolder {
  shared_block::SharedInputHandle handle;
};

class ControllerSession {
 public:
  constexpr ControllerSession() noexcept = default;
  ControllerSession(const ControllerSession&) = delete;
  ControllerSession& operator=(const ControllerSession&) = delete;

  // Takes the input block's writer lock, if this process holds none yet, then
  // opens the controller and stores its link. False, after its record, when the
  // init must stop: the lock is another process's or cannot be used, or no link
  // was stored by this call. A failed open gives the lock back unless an earlier
  // open stored the link. Concurrent calls run one after the other.
  bool open();

  // Publishes `holder`, a host-side mapping of the block, to every reader of
  // shared_input() (release). The holder must outlive its publication: the one
  // chuni_io_jvs_init publishes, once per process, is never released.
  void publish(const SharedInputHolder* holder) noexcept;
  // Takes `holder` back if it is the one published, for a caller that published
  // a mapping of its own and releases it; true when it was.
  bool take_back(const SharedInputHolder* holder) noexcept;

  // The published mapping (acquire), or null; readers load it once per use.
  const SharedInputHolder* shared_input() const noexcept { return shared_input_.load(std::memory_order_acquire); }
  // Whether an open stored the link. Once true it stays so.
  bool linked() const noexcept { return link_.is_full(); }
  // Only once linked(). The link stays at one address for the life of the
  // process; its handle changes (see ControllerLink for who may use it when).
  zidozuze_v1::ControllerLink& link() noexcept { return link_.get(); }
  // The process's libusb context, or null before an open created it.
  libusb_context* usb_context() const noexcept { return usb_context_.get(); }
  // Whether this process holds the input block's writer lock.
  bool holds_writer_lock();

 private:
  bool hold_writer_lock();

  zidozuze_v1::UsbContextCell usb_context_;
  // Filled by the first open that succeeds and never emptied. The link itself
  // changes: the input thread closes its handle when the controller is lost and
  // gives it the new one when it is back, both through LedOutput, under the lock
  // its updates hold.
  OnceCell<zidozuze_v1::ControllerLink> link_;
  // Release store once the holder is complete.
  std::atomic<const SharedInputHolder*> shared_input_{nullptr};
  // The input block's writer lock, which one process in the machine holds at a
  // time: taken by open before it opens the controller, given back when that
  // open fails, and kept from the open that stores the link until the process
  // ends. Null while this process holds none; read and written under
  // writer_lock_guard_, which each open holds from the lock to its result.
  platform::Lock writer_lock_guard_;
  shared_block::WriterLock* writer_lock_ = nullptr;
};

}  // namespace lumenport

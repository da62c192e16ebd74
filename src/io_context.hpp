// The process-wide state of the library. Every field is constant-initialised
// (empty, false or zero at load, no start-up code) and nothing in it is torn down:
// what the library creates lives until the process ends, except the slider thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "backends/zidozuze_v1.hpp"
#include "key_bindings.hpp"
#include "once_cell.hpp"
#include "platform.hpp"
#include "shared_input.hpp"

namespace lumenport {

// The host side's mapping of the input block, published once by the
// chuni_io_jvs_init that stored the controller link, and never released. A type
// of its own for one field: what IoContext publishes is this mapping, never the
// input thread's (which owns the block and goes with that thread), and a reader
// sees that in the name of the pointer's type.
struct SharedInputHolder {
  shared_block::SharedInputHandle handle;
};

struct IoContext {
  zidozuze_v1::UsbContextCell usb_context;
  // The cell is filled by the first chuni_io_jvs_init whose open succeeds and never
  // emptied, so the link stays at one address for the life of the process. The
  // link itself changes: the input thread closes its handle when the controller is
  // lost and gives it the new one when it is back, both through LedOutput, under
  // the lock its updates hold; see ControllerLink for who may use the handle when.
  OnceCell<zidozuze_v1::ControllerLink> controller_link;
  // Release store once the holder is complete; readers load it once per use.
  std::atomic<SharedInputHolder*> shared_input{nullptr};
  // The input block's writer lock, which one process in the machine holds at a
  // time: taken by chuni_io_jvs_init before it opens the controller, given back
  // when that open fails, and kept from the open that stores the link until the
  // process ends. Null while this process holds none; read and written under
  // writer_lock_guard, which each init holds from the lock to its open's result.
  platform::Lock writer_lock_guard;
  shared_block::WriterLock* writer_lock = nullptr;
  // Held by a host thread's start or stop for the whole call.
  platform::Lock slider_lock;
  // Join handle of the slider thread, from the start that creates it until the host
  // thread's start or stop that joins it. Read and written only under slider_lock
  // (the slider thread never touches it).
  platform::Thread* slider_thread = nullptr;
  // Set by a start, cleared by a stop; the thread tests it before every pass. Clear
  // with a handle in slider_thread once the callback has stopped its own thread,
  // which the next start or stop joins.
  std::atomic<bool> slider_running{false};
  std::atomic<std::uint16_t> coin_count{0};
  // The coin key as the previous coin-counter call saw it. Read and written only
  // under coin_lock together with the key's query: a call that saw the key down just
  // before its release must not set the flag after a later call saw it up, or that
  // press is counted twice.
  platform::Lock coin_lock;
  bool coin_key_down = false;
  // Filled by key_bindings().
  OnceCell<KeyBindings> key_bindings;
};

// Defined in io_context.cpp. Inline access: every entry point reads the context.
extern IoContext the_io_context;
inline IoContext& io_context() { return the_io_context; }

// The process's key bindings, read from the file on first use; concurrent first
// users wait for the one that reads. Later edits of the file change nothing.
const KeyBindings& key_bindings();

}  // namespace lumenport

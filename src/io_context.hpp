// The process-wide state of the library: one owner for each piece, which holds
// its fields and lock and offers the operations that change them. Every owner is
// constant-initialised (empty, false or zero at load, no start-up code) and
// nothing in it is torn down: what the library creates lives until the process
// ends, except the slider thread.
#pragma once

#include "coin_counter.hpp"
#include "controller_session.hpp"
#include "key_bindings.hpp"
#include "once_cell.hpp"
#include "slider_slot.hpp"

namespace lumenport {

struct IoContext {
  ControllerSession session;
  SliderSlot slider;
  CoinCounter coins;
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

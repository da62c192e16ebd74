// The seam's slot. Built only into the platform of lumenport_testable, with
// LUMENPORT_PLATFORM_SEAM, under which the platform files consult it.
#include <atomic>

#include "platform_testing.hpp"

namespace lumenport::platform::seam {

namespace {

constexpr Hooks NO_HOOKS{};
constinit std::atomic<const Hooks*> installed_hooks{nullptr};

}  // namespace

void install(const Hooks* hooks) { installed_hooks.store(hooks, std::memory_order_release); }

const Hooks& installed() {
  const Hooks* hooks = installed_hooks.load(std::memory_order_acquire);
  return hooks != nullptr ? *hooks : NO_HOOKS;
}

}  // namespace lumenport::platform::seam

/*
 * Wraps libusb for one controller model: it finds a controller, claims it and moves its transfers,
 * turning libusb's integer codes into Result values on the way. A context, shared through
 * UsbContextCell or owned by a UsbContext, goes into search, which lists the devices, opens and
 * configures candidates in the order of the plan, and yields a ControllerLink. From then on that
 * link is the sole owner of the handle, and moving it empties the source so that the handle is
 * closed once. The transfer methods only use the handle and leave the meaning of a result to the
 * interpret functions.
 */
#include "zidozuze_v1.hpp"

#include <libusb.h>

#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "logging.hpp"

namespace lumenport::zidozuze_v1 {

namespace {

void LIBUSB_CALL pass_libusb_message(libusb_context*, enum libusb_log_level level, const char* text) {
  std::uint32_t record_level;
  switch (level) {
    case LIBUSB_LOG_LEVEL_ERROR: record_level = log::Error; break;
    case LIBUSB_LOG_LEVEL_WARNING: record_level = log::Warn; break;
    case LIBUSB_LOG_LEVEL_INFO: record_level = log::Info; break;
    // A level libusb might pass beyond the known ones lands here too, so record_level is set on
    // every path.
    case LIBUSB_LOG_LEVEL_NONE:
    case LIBUSB_LOG_LEVEL_DEBUG:
    default: record_level = log::Debug; break;
  }
  // The null test has to come before the string_view, which may not be built from a null pointer.
  // Testing the level here also spares the trimming for records that would be dropped.
  if (text == nullptr || !log::enabled(record_level)) return;
  std::string_view message(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
  // Called from libusb's C code: nothing may be thrown back into it.
  try {
    log::record(record_level, log::LIBUSB_TARGET, message);
  } catch (...) {
  }
}

}  // namespace

void route_libusb_messages() noexcept {
  // Only the process-wide callback keeps libusb off standard error; a context's
  // own is called in addition to it.
  libusb_set_log_cb(nullptr, &pass_libusb_message, LIBUSB_LOG_CB_GLOBAL);
}

// Meant for codes already known to be failures: 0 and positive values would come out as Other, so
// callers test for success first.
UsbError usb_error_from_code(std::int32_t code) {
  switch (code) {
    case LIBUSB_ERROR_IO: return UsbError::Io;
    case LIBUSB_ERROR_INVALID_PARAM: return UsbError::InvalidParam;
    case LIBUSB_ERROR_ACCESS: return UsbError::Access;
    case LIBUSB_ERROR_NO_DEVICE: return UsbError::NoDevice;
    case LIBUSB_ERROR_NOT_FOUND: return UsbError::NotFound;
    case LIBUSB_ERROR_BUSY: return UsbError::Busy;
    case LIBUSB_ERROR_TIMEOUT: return UsbError::Timeout;
    case LIBUSB_ERROR_OVERFLOW: return UsbError::Overflow;
    case LIBUSB_ERROR_PIPE: return UsbError::Pipe;
    case LIBUSB_ERROR_INTERRUPTED: return UsbError::Interrupted;
    case LIBUSB_ERROR_NO_MEM: return UsbError::NoMem;
    case LIBUSB_ERROR_NOT_SUPPORTED: return UsbError::NotSupported;
    default: return UsbError::Other;
  }
}

// The views refer to string literals, so they stay valid for the life of the process.
std::string_view usb_error_name(UsbError error) {
  switch (error) {
    case UsbError::Io: return "Io";
    case UsbError::InvalidParam: return "InvalidParam";
    case UsbError::Access: return "Access";
    case UsbError::NoDevice: return "NoDevice";
    case UsbError::NotFound: return "NotFound";
    case UsbError::Busy: return "Busy";
    case UsbError::Timeout: return "Timeout";
    case UsbError::Overflow: return "Overflow";
    case UsbError::Pipe: return "Pipe";
    case UsbError::Interrupted: return "Interrupted";
    case UsbError::NoMem: return "NoMem";
    case UsbError::NotSupported: return "NotSupported";
    case UsbError::DeviceNotFound: return "Device not found.";
    case UsbError::NotStored: return "Could not store device handle";
    case UsbError::Other: break;
  }
  return "Other";
}

Result<std::int32_t, UsbError> interpret_read_result(int result, int transferred) {
  if (result == 0) return transferred;
  // With 12 bytes received, an interrupted read returns 12 but a timed-out one fails with Timeout;
  // an interrupted read of 0 bytes fails with Interrupted.
  if (result == LIBUSB_ERROR_INTERRUPTED && transferred > 0) return transferred;
  return failure(usb_error_from_code(result));
}

Result<std::int32_t, UsbError> interpret_write_result(int result, int transferred) {
  if (result == 0) return transferred;
  // A timeout after 64 of 240 bytes returns 64, so success does not mean a whole frame went out; a
  // caller that cares has to compare the count. A Pipe failure stays a failure whatever the count.
  if ((result == LIBUSB_ERROR_INTERRUPTED || result == LIBUSB_ERROR_TIMEOUT) && transferred > 0) {
    return transferred;
  }
  return failure(usb_error_from_code(result));
}

namespace {

// A new libusb context, libusb's messages routed to the logger first.
Result<libusb_context*, UsbError> init_context() {
  libusb_context* context = nullptr;
  route_libusb_messages();
  int result = libusb_init(&context);
  // A zero result with a null context is turned into Other, so a success carries a non-null
  // pointer. UsbContextCell depends on this, because null is its mark for empty.
  if (result != 0 || context == nullptr) return failure(usb_error_from_code(result != 0 ? result : LIBUSB_ERROR_OTHER));
  return context;
}

}  // namespace

// Double-checked creation: once the context exists, callers return on the first load without
// taking the lock. The cell never runs libusb_exit on what it made.
Result<libusb_context*, UsbError> UsbContextCell::get_or_create() {
  if (libusb_context* context = get()) return context;
  std::lock_guard<platform::Lock> lock(creating_);
  // Another thread may have created the context while this one waited for the lock; without a
  // second look there would be two. Relaxed order is enough because the lock already orders this
  // load after that thread's store.
  if (libusb_context* context = context_.load(std::memory_order_relaxed)) return context;
  auto created = init_context();
  if (!created) return failure(created.error());
  // The release store pairs with the acquire load in get(), so a thread that sees the pointer
  // without the lock also sees the initialised context behind it.
  context_.store(created.value(), std::memory_order_release);
  return created.value();
}

Result<UsbContext, UsbError> UsbContext::create() {
  auto created = init_context();
  if (!created) return failure(created.error());
  return UsbContext(created.value());
}

UsbContext::~UsbContext() {
  // A moved-from object holds null, and libusb_exit would take null to mean libusb's default
  // context, so the test is needed.
  if (context_ != nullptr) libusb_exit(context_);
}

Result<ControllerLink, SearchStep> ControllerLink::configure(libusb_device_handle* handle, const ControllerId& id) {
  // From here on the link owns the handle: every early return closes it.
  ControllerLink link(handle, id);
  // The configuration comes before the claim, since libusb refuses to change it while interfaces
  // are claimed.
  if (int result = libusb_set_configuration(handle, CONTROLLER_CONFIGURATION); result != 0) {
    return failure(SearchStep{id, SearchStage::ConfigurationRefused, usb_error_from_code(result)});
  }
  if (int result = libusb_claim_interface(handle, CONTROLLER_INTERFACE); result != 0) {
    return failure(SearchStep{id, SearchStage::ClaimRefused, usb_error_from_code(result)});
  }
  // Set only after the claim succeeded: close() releases exactly the interfaces marked here, so a
  // refused claim leads to a plain close of the handle.
  link.claimed_.set(CONTROLLER_INTERFACE);
  return link;
}

Result<Done, UsbError> ControllerLink::open(UsbContextCell& context_cell, OnceCell<ControllerLink>& cell) {
  auto context = context_cell.get_or_create();
  if (!context) return failure(context.error());

  // An empty plan puts every controller in the Others pass, and without an observer the first one
  // that can be claimed wins.
  auto link = search(context.value(), SearchPlan{}, nullptr);
  if (!link) {
    // A controller that is listed but cannot be opened counts as not found, as
    // for one that is not there: on Windows that is one without a WinUSB driver.
    const SearchFailure failed = link.error();
    // If one controller refuses to open with Access and the next opens but refuses the claim with
    // Busy, the result is Busy. With the first alone, opened_one is false and Access becomes
    // DeviceNotFound, as does a failure to get the list.
    return failure(failed.opened_one ? failed.error : UsbError::DeviceNotFound);
  }
  if (cell.try_set(std::move(link).value()).has_value()) {
    // The handed-back link is destroyed here: interface released, handle closed.
    return failure(UsbError::NotStored);
  }
  return Done{};
}

Result<ControllerLink, UsbError> ControllerLink::open_listed(libusb_context* context, const SearchPlan& plan,
                                                             SearchObserver* observer) {
  auto link = search(context, plan, observer);
  // Unlike open(), this passes the recorded kind on as it is, so a refused open shows up as
  // Access, for instance.
  if (!link) return failure(link.error().error);
  return std::move(link).value();
}

ControllerId controller_id(libusb_device* device) {
  ControllerId id;
  id.port.bus = libusb_get_bus_number(device);
  const int depth = libusb_get_port_numbers(device, id.port.numbers, UsbPort::MAX_DEPTH);
  // A negative error code also becomes depth 0, which stands for an unknown port.
  id.port.depth = depth > 0 ? static_cast<std::uint8_t>(depth) : 0;
  id.address = libusb_get_device_address(device);
  return id;
}

std::string port_text(const UsbPort& port) {
  std::string text = "bus " + std::to_string(port.bus);
  // For port numbers 1 and 4, the first turn adds ", port 1" and the second ".4". The second bound
  // keeps the loop inside the array even if depth is larger than it.
  for (std::uint8_t i = 0; i < port.depth && i < UsbPort::MAX_DEPTH; ++i) {
    text += (i == 0 ? ", port " : ".") + std::to_string(port.numbers[i]);
  }
  return text;
}

namespace {

bool is_controller(libusb_device* device) {
  libusb_device_descriptor descriptor{};
  // A device whose descriptor cannot be read counts as no controller, so a search passes over it
  // without telling the observer.
  if (libusb_get_device_descriptor(device, &descriptor) != 0) return false;
  return descriptor.idVendor == ZIDOZUZE_VENDOR_ID && descriptor.idProduct == ZIDOZUZE_PRODUCT_ID;
}

}  // namespace

Result<std::vector<ListedDevice>, UsbError> list_devices(libusb_context* context) {
  libusb_device** list = nullptr;
  const auto count = libusb_get_device_list(context, &list);
  if (count < 0) return failure(usb_error_from_code(static_cast<std::int32_t>(count)));
  // Freed however this ends, the vector's allocation included.
  auto free_list = [](libusb_device** devices) { libusb_free_device_list(devices, 1); };
  // The deleter also drops the list's reference to each device, so the result holds copied numbers
  // and no libusb_device pointers.
  const std::unique_ptr<libusb_device*, decltype(free_list)> owned(list, free_list);
  std::vector<ListedDevice> devices(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < devices.size(); ++i) {
    ListedDevice& device = devices[i];
    // Filled in before the descriptor is read, so a device that cannot be described still reports
    // its place.
    device.id = controller_id(list[i]);
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(list[i], &descriptor) != 0) continue;
    device.described = true;
    device.vendor_id = descriptor.idVendor;
    device.product_id = descriptor.idProduct;
  }
  return devices;
}

namespace {

bool holds(std::span<const ControllerId> ids, const ControllerId& id) {
  for (const ControllerId& held : ids) {
    // The whole id is compared, address included: a controller replugged under a new address no
    // longer matches an entry made before.
    if (held == id) return true;
  }
  return false;
}

// The passes of a search over the list, in their order.
enum class Pass { Preferred, Others, LastResort };

// Which pass tries the controller `id` under `plan`; none when it is skipped.
std::optional<Pass> pass_of(const SearchPlan& plan, const ControllerId& id) {
  // The order of the tests sets the precedence: skipped beats last resort, and last resort beats
  // preferred. A controller at the preferred port that is also in last_resort therefore waits for
  // the final pass.
  if (holds(plan.skipped, id)) return std::nullopt;
  if (holds(plan.last_resort, id)) return Pass::LastResort;
  // Only the port is compared, so a controller that came back under a new address is still
  // preferred.
  if (plan.preferred != nullptr && id.port == *plan.preferred) return Pass::Preferred;
  return Pass::Others;
}

}  // namespace

Result<ControllerLink, ControllerLink::SearchFailure> ControllerLink::search(libusb_context* context,
                                                                             const SearchPlan& plan,
                                                                             SearchObserver* observer) {
  libusb_device** list = nullptr;
  const auto count = libusb_get_device_list(context, &list);
  if (count < 0) return failure(SearchFailure{usb_error_from_code(static_cast<std::int32_t>(count)), false});
  SearchFailure failed{UsbError::DeviceNotFound, false};
  std::optional<ControllerLink> found;
  // One pass over the list for each group, so that nothing is allocated. The
  // last resort is only tried when the first two passes had nothing to try.
  bool tried_any = false;
  for (const Pass pass : {Pass::Preferred, Pass::Others, Pass::LastResort}) {
    if (found || (pass == Pass::LastResort && tried_any)) break;
    for (std::remove_const_t<decltype(count)> i = 0; i < count && !found; ++i) {
      if (!is_controller(list[i])) continue;
      const ControllerId id = controller_id(list[i]);
      // Each controller belongs to at most one pass, so none is tried twice although the list is
      // walked repeatedly.
      if (pass_of(plan, id) != pass) continue;
      tried_any = true;
      libusb_device_handle* handle = nullptr;
      if (int opened = libusb_open(list[i], &handle); opened != 0 || handle == nullptr) {
        const UsbError error = usb_error_from_code(opened != 0 ? opened : LIBUSB_ERROR_OTHER);
        // usb_error_from_code never yields DeviceNotFound, so that value still means nothing was
        // recorded, and only the first refused open is kept.
        if (!failed.opened_one && failed.error == UsbError::DeviceNotFound) failed.error = error;
        if (observer != nullptr) observer->tried(SearchStep{id, SearchStage::OpenRefused, error}, nullptr);
        continue;
      }
      auto link = configure(handle, id);
      if (!link) {
        // The first refusal after a successful open replaces any refused open, and later ones
        // change nothing: Access on open, then Busy, then Io on claims ends as Busy.
        if (!failed.opened_one) failed = {link.error().error, true};
        if (observer != nullptr) observer->tried(link.error(), nullptr);
        continue;
      }
      // A link the observer declines is destroyed at the end of this turn.
      if (observer == nullptr || observer->tried(SearchStep{id, SearchStage::Claimed, UsbError::Other}, &link.value())) {
        found.emplace(std::move(link).value());
      }
    }
  }
  // An open handle keeps its own reference to the device.
  libusb_free_device_list(list, 1);
  if (!found) return failure(failed);
  return std::move(*found);
}

ControllerLink::ControllerLink(ControllerLink&& other) noexcept
    : claimed_(other.claimed_), handle_(other.handle_), id_(other.id_) {
  other.claimed_.reset();
  // Without this both destructors would close the same handle.
  other.handle_ = nullptr;
}

ControllerLink::~ControllerLink() { close(); }

void ControllerLink::close() noexcept {
  if (handle_ == nullptr) return;
  // Interfaces are released while the handle is still open, as libusb needs it for the release.
  for (std::size_t interface_number = 0; interface_number < claimed_.size(); ++interface_number) {
    if (claimed_.test(interface_number)) {
      libusb_release_interface(handle_, static_cast<int>(interface_number));
    }
  }
  libusb_close(handle_);
  handle_ = nullptr;
  claimed_.reset();
}

void ControllerLink::take_over(ControllerLink&& other) noexcept {
  // Taking over itself would close the very handle it is about to keep.
  if (&other == this) return;
  // Must run before the fields are overwritten, or the old handle and its claims could no longer
  // be released.
  close();
  handle_ = other.handle_;
  claimed_ = other.claimed_;
  id_ = other.id_;
  other.handle_ = nullptr;
  other.claimed_.reset();
}

Result<std::int32_t, UsbError> ControllerLink::read_report(std::uint8_t* buffer, std::int32_t length) const {
  // Starts at 0 because libusb may fail before it writes a count. The handle is passed on
  // unchecked here and in the two methods below, so the link must be open.
  int transferred = 0;
  int result = libusb_interrupt_transfer(handle_, INPUT_ENDPOINT, buffer, length, &transferred, USB_TIMEOUT_MS);
  return interpret_read_result(result, transferred);
}

// The array reference fixes the frame's size at compile time, so a shorter buffer cannot be passed
// by mistake.
Result<std::int32_t, UsbError> ControllerLink::write_frame(const std::uint8_t (&frame)[LED_FRAME_LENGTH]) const {
  int transferred = 0;
  // libusb takes a mutable pointer for both directions; an OUT transfer only reads it.
  int result = libusb_bulk_transfer(handle_, LED_ENDPOINT, const_cast<std::uint8_t*>(frame), LED_FRAME_LENGTH,
                                    &transferred, USB_TIMEOUT_MS);
  return interpret_write_result(result, transferred);
}

Result<Done, UsbError> ControllerLink::clear_led_halt() const {
  if (int result = libusb_clear_halt(handle_, LED_ENDPOINT); result != 0) return failure(usb_error_from_code(result));
  return Done{};
}

}  // namespace lumenport::zidozuze_v1

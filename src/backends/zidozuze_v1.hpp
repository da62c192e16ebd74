// The Zidozuze slider controller, first hardware revision: its USB identity and
// interface, and the link that opens it and moves its two kinds of transfer.
// Report decoding is in zidozuze_v1_report.hpp, the LED packet in zidozuze_v1_led.hpp.
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "once_cell.hpp"
#include "platform.hpp"
#include "result.hpp"

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;

namespace lumenport::zidozuze_v1 {

inline constexpr std::uint16_t ZIDOZUZE_VENDOR_ID = 0x1CCF;
inline constexpr std::uint16_t ZIDOZUZE_PRODUCT_ID = 0x2333;
inline constexpr int CONTROLLER_CONFIGURATION = 1;
inline constexpr int CONTROLLER_INTERFACE = 0;
inline constexpr unsigned char INPUT_ENDPOINT = 0x84;  // interrupt IN 4
inline constexpr unsigned char LED_ENDPOINT = 0x03;    // bulk OUT 3
inline constexpr unsigned int USB_TIMEOUT_MS = 20;
inline constexpr int LED_FRAME_LENGTH = 240;

// The kind of a failed USB operation: libusb's negative result code, or one of
// the two failures of opening the controller that are not libusb's (never a
// transfer's).
enum class UsbError : std::uint8_t {
  Io,
  InvalidParam,
  Access,
  NoDevice,
  NotFound,
  Busy,
  Timeout,
  Overflow,
  Pipe,
  Interrupted,
  NoMem,
  NotSupported,
  Other,
  // The controller is not listed.
  DeviceNotFound,
  // The process's link was stored already by another open.
  NotStored,
};

UsbError usb_error_from_code(std::int32_t code);
// False for DeviceNotFound and NotStored.
constexpr bool is_libusb_error(UsbError error) { return error < UsbError::DeviceNotFound; }
// How log records name the error: libusb's kinds by a bare name ("Timeout",
// "NoDevice", ...), the other two by a text that they quote ("Device not found.",
// "Could not store device handle").
std::string_view usb_error_name(UsbError error);

// How a transfer's libusb result and transferred count become an outcome.
// A read succeeds on 0 (any count, 0 included) and on an interrupted transfer
// that brought bytes; a timeout is a failure even when bytes arrived.
Result<std::int32_t, UsbError> interpret_read_result(int result, int transferred);
// A write also succeeds when it timed out or was interrupted after sending some
// bytes: the controller has the start of the frame and the next update resends it.
Result<std::int32_t, UsbError> interpret_write_result(int result, int transferred);

// Hands libusb's messages, of every context in the process, to the library's
// logger: target "libusb", libusb's level as the record's, the line feed taken
// off. libusb then writes none of them to standard error, where a full pipe would
// hold the thread that logs. Which of them libusb makes is still up to
// LIBUSB_DEBUG. Call it before every libusb_init.
void route_libusb_messages() noexcept;

// The process's libusb context, created on first use by libusb_init. A failed
// init leaves the cell empty, so the next caller tries again.
class UsbContextCell {
 public:
  constexpr UsbContextCell() noexcept {}
  Result<libusb_context*, UsbError> get_or_create();
  libusb_context* get() const noexcept { return context_.load(std::memory_order_acquire); }

 private:
  platform::Lock creating_;
  std::atomic<libusb_context*> context_{nullptr};
};

// A libusb context of a caller's own, for USB work that ends before the process
// does (the panel's check), made as the process's is (route_libusb_messages,
// then libusb_init). Destroying it runs libusb_exit: the links opened in it go
// first.
class UsbContext {
 public:
  static Result<UsbContext, UsbError> create();

  UsbContext(UsbContext&& other) noexcept : context_(other.context_) { other.context_ = nullptr; }
  UsbContext& operator=(UsbContext&&) = delete;
  UsbContext(const UsbContext&) = delete;
  UsbContext& operator=(const UsbContext&) = delete;
  ~UsbContext();

  libusb_context* get() const noexcept { return context_; }

 private:
  explicit UsbContext(libusb_context* context) noexcept : context_(context) {}

  libusb_context* context_;
};

// Where a device is plugged in: its bus, and the port numbers from the root hub
// down to it (libusb_get_port_numbers). Two controllers with the same ids differ
// here; a controller replugged into the same port comes back at the same place,
// under another device address.
struct UsbPort {
  static constexpr int MAX_DEPTH = 7;  // what USB 3 allows below a root hub
  std::uint8_t bus = 0;
  std::uint8_t depth = 0;  // 0: not known
  std::uint8_t numbers[MAX_DEPTH] = {};

  bool operator==(const UsbPort&) const = default;
};

// How records and the panel name a port: "bus 1, port 2", "bus 1, port 1.4"
// below a hub, "bus 1" where the port numbers are not known.
std::string port_text(const UsbPort& port);

// One plug-in of a controller: where it is, and the device address the bus
// gave it. A controller at the same port under another address has been
// replugged since.
struct ControllerId {
  UsbPort port;
  std::uint8_t address = 0;

  bool operator==(const ControllerId&) const = default;
};

// Where `device` of libusb's device list is plugged in, and its address.
ControllerId controller_id(libusb_device* device);

// One device of libusb's device list, controller or not, as a listing that
// opens nothing sees it.
struct ListedDevice {
  ControllerId id;
  // False when its device descriptor could not be read: its ids are not known.
  bool described = false;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;

  bool is_controller() const noexcept {
    return described && vendor_id == ZIDOZUZE_VENDOR_ID && product_id == ZIDOZUZE_PRODUCT_ID;
  }
};

// Every device libusb lists in `context`, in list order. Nothing is opened.
Result<std::vector<ListedDevice>, UsbError> list_devices(libusb_context* context);

// Which of the listed controllers a search tries, and in which order: the ones
// at `preferred` first, then the others in list order, then those of
// `last_resort`, and these only when no controller outside `skipped` and
// `last_resort` is listed. Those of `skipped` are never tried.
struct SearchPlan {
  const UsbPort* preferred = nullptr;
  std::span<const ControllerId> skipped;
  std::span<const ControllerId> last_resort;
};

// How far a search got with one controller.
enum class SearchStage : std::uint8_t { OpenRefused, ConfigurationRefused, ClaimRefused, Claimed };

struct SearchStep {
  ControllerId id;
  SearchStage stage;
  UsbError error;  // what refused the step; Other when Claimed
};

class ControllerLink;

// Told of every controller a search tries, once its try has ended, in the
// order of the tries: a caller that wants to know more than the one result.
class SearchObserver {
 public:
  // `claimed` is the link when the step is Claimed, else null. True ends the
  // search with that link as its result; false lets the controller go again
  // (released and closed) and goes on with the next. Ignored for a refused step.
  virtual bool tried(const SearchStep& step, const ControllerLink* claimed) = 0;

 protected:
  ~SearchObserver() = default;
};

// The opened and claimed controller. Destroying a link releases the interfaces it
// claimed, in ascending order, and closes the handle; a link stored in the
// process's cell is never destroyed, but the input thread closes its handle
// when the controller is lost (close) and gives it the handle of the controller
// found again (take_over). Both run under the process's LED lock, which every
// LED write holds too, so a write never meets a closed handle; the input thread's
// own reads, the only other use of the handle, run on the thread that changes it.
class ControllerLink {
 public:
  // Opens the first controller of `context_cell`'s context that opens, takes
  // its configuration and lets its interface be claimed (see open_listed), and
  // stores the link in `cell`. Fails with DeviceNotFound when no controller is
  // listed or none could be opened, else with the libusb kind of the first
  // refused configuration or claim; when `cell` is full already, with NotStored
  // (the new link is destroyed, the stored one untouched). Runs on the caller's
  // thread.
  static Result<Done, UsbError> open(UsbContextCell& context_cell, OnceCell<ControllerLink>& cell);

  // Walks libusb's device list of `context` for controllers and tries each in
  // the order `plan` gives (see SearchPlan): opened, configuration selected,
  // interface claimed. The first that takes all three (and that `observer`, if
  // given, takes) is the result; every other handle is closed again. Fails with
  // DeviceNotFound when none is tried, else with the libusb kind of the first
  // refused configuration or claim, or when every controller tried refused to
  // open, of the first refused open.
  static Result<ControllerLink, UsbError> open_listed(libusb_context* context, const SearchPlan& plan = {},
                                                      SearchObserver* observer = nullptr);

  ControllerLink(ControllerLink&& other) noexcept;
  ControllerLink& operator=(ControllerLink&&) = delete;
  ControllerLink(const ControllerLink&) = delete;
  ControllerLink& operator=(const ControllerLink&) = delete;
  ~ControllerLink();

  // One interrupt transfer from INPUT_ENDPOINT of at most `length` bytes into
  // `buffer`, waiting at most USB_TIMEOUT_MS. Bytes past the count stay as they were.
  Result<std::int32_t, UsbError> read_report(std::uint8_t* buffer, std::int32_t length) const;
  // One bulk transfer of the whole frame to LED_ENDPOINT, waiting at most
  // USB_TIMEOUT_MS. May run on another thread while a read is under way.
  Result<std::int32_t, UsbError> write_frame(const std::uint8_t (&frame)[LED_FRAME_LENGTH]) const;
  // Clears the halt of LED_ENDPOINT after a write failed with Pipe: without it the
  // endpoint refuses every frame until the controller is reset. A control request
  // the system may hold for a long while, so never on a host thread nor under the
  // LED lock; LED writes may run meanwhile.
  Result<Done, UsbError> clear_led_halt() const;

  // Releases the claimed interfaces (results ignored) and closes the handle; the
  // link holds no handle afterwards. Nothing happens when it holds none.
  void close() noexcept;
  // Closes the handle this link holds, if any, and takes `other`'s handle and
  // claims, leaving `other` without a handle.
  void take_over(ControllerLink&& other) noexcept;
  // False once close() has run, until take_over gives the link a handle again.
  bool is_open() const noexcept { return handle_ != nullptr; }
  // Where the controller of this link was opened; kept by close(), so that the
  // controller found again can be looked for there first.
  const UsbPort& port() const noexcept { return id_.port; }
  // The plug-in this link was opened on; kept by close() as the port is.
  const ControllerId& id() const noexcept { return id_; }

  libusb_device_handle* handle() const noexcept { return handle_; }

 private:
  // How a search ended without a link: the kind it reports, and whether any
  // controller was opened at all.
  struct SearchFailure {
    UsbError error;
    bool opened_one;
  };

  ControllerLink(libusb_device_handle* handle, const ControllerId& id) noexcept : handle_(handle), id_(id) {}
  // Selects the configuration and claims the interface of a freshly opened handle,
  // which the result owns either way; a failure says which of the two refused.
  static Result<ControllerLink, SearchStep> configure(libusb_device_handle* handle, const ControllerId& id);
  // The walk open() and open_listed() share (see open_listed).
  static Result<ControllerLink, SearchFailure> search(libusb_context* context, const SearchPlan& plan,
                                                      SearchObserver* observer);

  std::bitset<256> claimed_;
  libusb_device_handle* handle_;
  ControllerId id_;
};

}  // namespace lumenport::zidozuze_v1

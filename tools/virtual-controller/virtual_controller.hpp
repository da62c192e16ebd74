// An emulated slider controller that the real system libusb talks to as to the device:
// the virtual-controller tool, the end-to-end tests and the benchmarks drive it.
//
// VirtualController builds a umockdev testbed holding a USB device that looks like the
// controller (0x1CCF:0x2333, configuration 1, interface 0, interrupt IN 0x84, bulk OUT 0x03,
// full speed) and answers libusb's usbdevfs ioctls on its device node. Its user scripts what
// the device sends and reads back what went over the wire.
//
// The bus can hold several controllers with the same ids (add_controller()), each at a port
// of its own on bus 1, with a script of its own. Every method that scripts or asks about one
// controller takes its index last, 0 by default: the constructor's controller.
//
// Requirements a caller must know:
//  - The process must run under umockdev's preload library (`umockdev-wrapper prog`); the
//    CTest registration `lumenport_add_usb_gtest()` does that. The constructor throws
//    std::runtime_error with an explanation otherwise; preload_active() asks first.
//  - Construct it before anything in the process calls libusb_init: libusb decides at init
//    whether sysfs exists and scans the bus once, then only follows hotplug events.
//  - One VirtualController per process at a time (the testbed sets $UMOCKDEV_DIR).
//  - All methods are thread-safe. The device itself is served on umockdev's worker thread.
//  - A controller index other than 0 and those add_controller() returned throws std::out_of_range.
//  - If libusb still holds the device open when the object is destroyed, the emulated device
//    behaves as unplugged from then on and the testbed stays alive until the process exits,
//    so a process-wide libusb context of the code under test gets ENODEV instead of hanging.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "scenario.hpp"

namespace lumenport::virtual_controller {

class VirtualController {
 public:
  static constexpr std::uint16_t VENDOR_ID = 0x1CCF;
  static constexpr std::uint16_t PRODUCT_ID = 0x2333;
  static constexpr std::uint8_t CONFIGURATION = 1;
  static constexpr std::uint8_t INTERFACE = 0;
  static constexpr std::uint8_t IN_ENDPOINT = 0x84;   // interrupt, wMaxPacketSize 64
  static constexpr std::uint8_t OUT_ENDPOINT = 0x03;  // bulk, wMaxPacketSize 64

  using Clock = std::chrono::steady_clock;
  using Bytes = std::vector<std::uint8_t>;

  // One bulk OUT URB as it reached the device (a libusb transfer above 16 KiB is split
  // into several URBs by libusb and shows up as several records).
  struct OutTransfer {
    std::uint8_t endpoint;
    Bytes data;
    Clock::time_point at;
    std::size_t controller;
  };

  enum class Op {
    Open,              // a file descriptor of the device node was opened (libusb_open)
    Close,             // ... and closed; the kernel drops its claims then
    SetConfiguration,  // value = configuration requested
    Claim,             // value = interface number
    Release,           // value = interface number
    ClearHalt,         // value = endpoint address
  };

  // Every open/close and every SETCONFIGURATION / CLAIMINTERFACE / RELEASEINTERFACE /
  // CLEAR_HALT on a controller, in arrival order, including refused ones.
  struct Event {
    Op op;
    int handle;  // 1, 2, ... per open file descriptor, in opening order, over all controllers
    int value;
    int error;  // 0 on success, else the errno the ioctl failed with
    Clock::time_point at;
    std::size_t controller;
  };

  struct Options {
    // false: the bus starts without the controller (plug() adds it later).
    bool controller_plugged = true;
  };

  VirtualController();
  explicit VirtualController(Options options);
  ~VirtualController();
  VirtualController(const VirtualController&) = delete;
  VirtualController& operator=(const VirtualController&) = delete;

  // True when umockdev's preload library is active in this process.
  static bool preload_active();

  // ---- the bus ----
  // Adds another device with the same layout but other ids, at a new port. It accepts every
  // ioctl, never completes IN transfers and does not record anything.
  void add_device(std::uint16_t vendor_id, std::uint16_t product_id);
  // Plugs in another controller with the controller's ids at a new port, with an empty
  // script (silent, nothing refused). Returns its index: 1, 2, ...
  std::size_t add_controller();
  // The port a controller is plugged into (sysfs "1-<port>", libusb's port number), the
  // same for each of its plug-ins.
  int port(std::size_t controller = 0) const;
  // From now on every ioctl on an open handle fails with ENODEV (reaping still hands back
  // the URBs, which were in flight, with status -ENODEV), and the device leaves sysfs with a
  // "remove" uevent. No-op when already unplugged.
  void unplug(std::size_t controller = 0);
  // Plugs the controller (back) in at its port under a new device address, with
  // configuration 1 active, no claims and no endpoint halted. The script (queued reports,
  // stream, refusals) carries over.
  void plug(std::size_t controller = 0);
  bool plugged(std::size_t controller = 0) const;

  // ---- what the device sends on 0x84 ----
  // Each IN URB completes with the next queued report: min(report size, URB length) bytes,
  // that actual_length. An empty report gives a zero-length completion. Queued reports go
  // before the stream and are not paced.
  void queue_report(std::span<const std::uint8_t> report, std::size_t controller = 0);
  void queue_report(std::initializer_list<std::uint8_t> report, std::size_t controller = 0);
  // With the queue empty, IN URBs complete with `report`, each no sooner than `period`
  // after the previous IN completion.
  void stream_reports(std::span<const std::uint8_t> report, std::chrono::microseconds period,
                      std::size_t controller = 0);
  // One report of a recording played back: sent no sooner than `gap` after the one before it.
  struct PlayedReport {
    Bytes report;
    std::chrono::microseconds gap;
  };
  // Each IN URB completes with the next of `reports`, no sooner than its gap after the
  // previous one went (the first's: after this call). One that falls due with no URB in
  // flight goes with the next URB, and the ones after it keep their gaps from it: none is
  // dropped, none goes sooner, so each lasts at least as long as it did. They go after the
  // queued reports and before the stream, which takes over once all have gone.
  void play_reports(std::vector<PlayedReport> reports, std::size_t controller = 0);
  // How many of them have not gone yet.
  std::size_t reports_to_play(std::size_t controller = 0) const;
  // Changes one byte of the streamed report; the next completion carries it.
  // Throws std::out_of_range past the end of the report.
  void set_stream_byte(std::size_t offset, std::uint8_t value, std::size_t controller = 0);
  // Drops queued and played reports and stops the stream: IN URBs never complete, so libusb times
  // out and discards them. This is also the initial state.
  void silence(std::size_t controller = 0);
  // Lays `faults` (scenario.hpp: dead, stuck and noisy cells, dead sensors, by
  // the host's numbers) over every report the controller sends from now on,
  // queued or streamed, in place of the faults set before; Faults{} sends the
  // reports as scripted again. They carry over plug-ins, as the script does.
  // Throws std::invalid_argument for faults that are not consistent().
  void set_faults(const Faults& faults, std::size_t controller = 0);
  Faults faults(std::size_t controller = 0) const;
  // Number of IN URBs that completed with data (or zero-length) so far.
  std::size_t reports_delivered(std::size_t controller = 0) const;
  // Waits until the code under test has an IN URB on 0x84 in flight.
  bool wait_for_pending_read(std::chrono::milliseconds timeout, std::size_t controller = 0) const;

  // ---- refusals and ownership ----
  // SETCONFIGURATION / CLAIMINTERFACE fail with `error` (EBUSY -> LIBUSB_ERROR_BUSY, ...)
  // the next `times` calls, or forever when times < 0. error 0 accepts again.
  void refuse_set_configuration(int error, int times = -1, std::size_t controller = 0);
  void refuse_claim(int error, int times = -1, std::size_t controller = 0);
  // Bulk OUT URBs on 0x03 complete with status -error (EPIPE: a stall, LIBUSB_ERROR_PIPE)
  // and nothing sent the next `times` of them, or all of them when times < 0; they are
  // not recorded in out_transfers(). error 0 accepts again.
  void refuse_out_transfers(int error, int times = -1, std::size_t controller = 0);
  // IN URBs on 0x84 complete at once with status -error (EPIPE: a stall, LIBUSB_ERROR_PIPE;
  // EPROTO: LIBUSB_ERROR_IO) and no data, the next `times` of them or all of them when
  // times < 0, the device staying plugged in. error 0 sends reports again.
  void refuse_in_transfers(int error, int times = -1, std::size_t controller = 0);
  // Halts `endpoint` (IN_ENDPOINT or OUT_ENDPOINT) of the plugged-in controller, as a
  // device does when it answers with a STALL: URBs in flight on it and every one
  // submitted later complete at once with status -EPIPE (LIBUSB_ERROR_PIPE), until a
  // CLEAR_HALT for it (libusb_clear_halt) or a SETCONFIGURATION arrives. Unlike the
  // refusals, this lasts until the host does something about it. No-op when unplugged.
  void halt_endpoint(std::uint8_t endpoint, std::size_t controller = 0);
  bool halted(std::uint8_t endpoint, std::size_t controller = 0) const;
  // true: CLEAR_HALT requests are answered only once this is set back to false (or the
  // device is unplugged), as a system may hold a control request for seconds.
  void hold_clear_halts(bool hold);
  // Waits until at least `count` CLEAR_HALT requests (answered or held) have arrived.
  bool wait_for_clear_halt_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // true (default): like the kernel, a claim of an interface another handle holds fails
  // with EBUSY, and so does SETCONFIGURATION while any handle holds a claim.
  // false: both are accepted.
  void set_kernel_like_ownership(bool enabled);

  // ---- what arrived ----
  std::vector<OutTransfer> out_transfers() const;
  std::vector<Event> events() const;
  // Wait until at least `count` OUT transfers have arrived (total since construction).
  bool wait_for_out_transfers(std::size_t count, std::chrono::milliseconds timeout) const;
  // Wait until at least `count` claim attempts (successful or refused) have arrived.
  bool wait_for_claims(std::size_t count, std::chrono::milliseconds timeout) const;
  // ioctl request numbers the emulation does not know (answered with ENOTTY).
  std::vector<unsigned long> unhandled_requests() const;

  // The testbed's sysfs path of the controller currently plugged in ("" if none).
  std::string sysfs_path(std::size_t controller = 0) const;

  struct Core;

 private:
  void release_testbed();

  std::shared_ptr<Core> core_;
};

}  // namespace lumenport::virtual_controller

// An emulated slider controller for end-to-end tests against the real system libusb.
//
// VirtualController builds a umockdev testbed holding one USB device that looks like the
// controller (0x1CCF:0x2333, configuration 1, interface 0, interrupt IN 0x84, bulk OUT 0x03,
// full speed) and answers libusb's usbdevfs ioctls on its device node. Tests script what the
// device sends and read back what went over the wire.
//
// Requirements a caller must know:
//  - The process must run under umockdev's preload library (`umockdev-wrapper prog`); the
//    CTest registration `lumenport_add_usb_gtest()` does that. The constructor throws
//    std::runtime_error with an explanation otherwise; preload_active() lets a test skip.
//  - Construct it before anything in the process calls libusb_init: libusb decides at init
//    whether sysfs exists and scans the bus once, then only follows hotplug events.
//  - One VirtualController per process at a time (the testbed sets $UMOCKDEV_DIR).
//  - All methods are thread-safe. The device itself is served on umockdev's worker thread.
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

namespace lumenport::test {

class VirtualController {
public:
    static constexpr std::uint16_t kVendorId = 0x1CCF;
    static constexpr std::uint16_t kProductId = 0x2333;
    static constexpr std::uint8_t kConfiguration = 1;
    static constexpr std::uint8_t kInterface = 0;
    static constexpr std::uint8_t kInEndpoint = 0x84;   // interrupt, wMaxPacketSize 64
    static constexpr std::uint8_t kOutEndpoint = 0x03;  // bulk, wMaxPacketSize 64

    using Clock = std::chrono::steady_clock;
    using Bytes = std::vector<std::uint8_t>;

    // One bulk OUT URB as it reached the device (a libusb transfer above 16 KiB is split
    // into several URBs by libusb and shows up as several records).
    struct OutTransfer {
        std::uint8_t endpoint;
        Bytes data;
        Clock::time_point at;
    };

    enum class Op {
        open,               // a file descriptor of the device node was opened (libusb_open)
        close,              // ... and closed; the kernel drops its claims then
        set_configuration,  // value = configuration requested
        claim,              // value = interface number
        release,            // value = interface number
    };

    // Every open/close and every SETCONFIGURATION / CLAIMINTERFACE / RELEASEINTERFACE on the
    // controller, in arrival order, including refused ones.
    struct Event {
        Op op;
        int handle;  // 1, 2, ... per open file descriptor, in opening order
        int value;
        int error;  // 0 on success, else the errno the ioctl failed with
        Clock::time_point at;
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
    // Adds another device with the same layout but other ids. It accepts every ioctl, never
    // completes IN transfers and does not record anything.
    void add_device(std::uint16_t vendor_id, std::uint16_t product_id);
    // From now on every ioctl on an open handle fails with ENODEV (reaping still hands back
    // the URBs, which were in flight, with status -ENODEV), and the device leaves sysfs with a
    // "remove" uevent. No-op when already unplugged.
    void unplug();
    // Plugs the controller (back) in under a new device address, with configuration 1
    // active and no claims. The script (queued reports, stream, refusals) carries over.
    void plug();
    bool plugged() const;

    // ---- what the device sends on 0x84 ----
    // Each IN URB completes with the next queued report: min(report size, URB length) bytes,
    // that actual_length. An empty report gives a zero-length completion. Queued reports go
    // before the stream and are not paced.
    void queue_report(std::span<const std::uint8_t> report);
    void queue_report(std::initializer_list<std::uint8_t> report);
    // With the queue empty, IN URBs complete with `report`, each no sooner than `period`
    // after the previous IN completion.
    void stream_reports(std::span<const std::uint8_t> report, std::chrono::microseconds period);
    // Changes one byte of the streamed report; the next completion carries it.
    // Throws std::out_of_range past the end of the report.
    void set_stream_byte(std::size_t offset, std::uint8_t value);
    // Drops queued reports and stops the stream: IN URBs never complete, so libusb times
    // out and discards them. This is also the initial state.
    void silence();
    // Number of IN URBs that completed with data (or zero-length) so far.
    std::size_t reports_delivered() const;
    // Waits until the code under test has an IN URB on 0x84 in flight.
    bool wait_for_pending_read(std::chrono::milliseconds timeout) const;

    // ---- refusals and ownership ----
    // SETCONFIGURATION / CLAIMINTERFACE fail with `error` (EBUSY -> LIBUSB_ERROR_BUSY, ...)
    // the next `times` calls, or forever when times < 0. error 0 accepts again.
    void refuse_set_configuration(int error, int times = -1);
    void refuse_claim(int error, int times = -1);
    // Bulk OUT URBs on 0x03 complete with status -error (EPIPE: a stall, LIBUSB_ERROR_PIPE)
    // and nothing sent the next `times` of them, or all of them when times < 0; they are
    // not recorded in out_transfers(). error 0 accepts again.
    void refuse_out_transfers(int error, int times = -1);
    // IN URBs on 0x84 complete at once with status -error (EPIPE: a stall, LIBUSB_ERROR_PIPE;
    // EPROTO: LIBUSB_ERROR_IO) and no data, the next `times` of them or all of them when
    // times < 0, the device staying plugged in. error 0 sends reports again.
    void refuse_in_transfers(int error, int times = -1);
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
    std::string sysfs_path() const;

    struct Core;

private:
    void release_testbed();

    std::shared_ptr<Core> core_;
};

}  // namespace lumenport::test

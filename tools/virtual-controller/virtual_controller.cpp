#include "virtual_controller.hpp"

#include <umockdev.h>

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace lumenport::virtual_controller {

namespace {

using Clock = VirtualController::Clock;
using Bytes = VirtualController::Bytes;

constexpr int BUS = 1;
constexpr std::uint32_t CAPABILITIES = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                       USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
constexpr int USB_SPEED_FULL = 2;  // enum usb_device_speed, what USBDEVFS_GET_SPEED returns
// How long a claim or SETCONFIGURATION that conflicts with another handle waits for that
// handle's close to reach us. close() of the other fd is synchronous in the kernel, but here
// the EOF travels over a socket and may arrive after the next request on another socket.
constexpr auto CLOSE_GRACE = std::chrono::milliseconds(20);
// How long a non-blocking reap of a client whose URBs are all still in flight is
// held before it gets EAGAIN, unless a streamed report falls due first.
constexpr auto IDLE_REAP = std::chrono::milliseconds(1);
// Before a streamed report is due, reaps are answered at once again: a held one
// would be answered when the worker thread next gets to it, later than the
// report is due on a loaded machine, and the stream would slow down by as much.
constexpr auto REAP_SPIN = std::chrono::microseconds(300);

constexpr std::uint8_t lo(std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); }
constexpr std::uint8_t hi(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }

Bytes device_descriptor(std::uint16_t vid, std::uint16_t pid) {
  return {18, 1, 0x00, 0x02, 0, 0, 0, 64, lo(vid), hi(vid), lo(pid), hi(pid), 0x00, 0x01, 1, 2, 0, 1};
}

Bytes config_descriptor() {
  return {
      9, 2,    32,
      0, 1,    VirtualController::CONFIGURATION,
      0, 0x80, 50,  // bus powered, 100 mA
      9, 4,    VirtualController::INTERFACE,
      0, 2,    0xFF,
      0, 0,    0,  // vendor class
      7, 5,    VirtualController::IN_ENDPOINT,
      3, 64,   0,
      1,  // interrupt, 1 ms
      7, 5,    VirtualController::OUT_ENDPOINT,
      2, 64,   0,
      0,  // bulk
  };
}

Bytes string_descriptor(std::string_view s) {
  Bytes d{static_cast<std::uint8_t>(2 + 2 * s.size()), 3};
  for (char c : s) {
    d.push_back(static_cast<std::uint8_t>(c));
    d.push_back(0);
  }
  return d;
}

std::string hex(const Bytes& b) {
  static constexpr char digits[] = "0123456789ABCDEF";  // umockdev parses N: contents upper-case only
  std::string s;
  for (auto v : b) {
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

struct DataUnref {
  void operator()(UMockdevIoctlData* d) const { umockdev_ioctl_data_unref(d); }
};
using DataPtr = std::unique_ptr<UMockdevIoctlData, DataUnref>;

DataPtr resolve(UMockdevIoctlData* parent, std::size_t offset, std::size_t len) {
  GError* error = nullptr;
  DataPtr d{umockdev_ioctl_data_resolve(parent, offset, len, &error)};
  if (error) {
    // A client that ends (or closes the device) with a request in flight
    // takes its end of the socket with it: the request has nobody left to
    // answer, which is how a run ends, not a fault worth a line.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED)) {
      std::fprintf(stderr, "VirtualController: cannot read client memory: %s (domain %s, code %d)\n", error->message,
                   g_quark_to_string(error->domain), error->code);
    }
    g_error_free(error);
    return nullptr;
  }
  return d;
}

struct Result {
  long ret = 0;
  int err = 0;
};
constexpr Result ok(long ret = 0) { return {ret, 0}; }
constexpr Result fail(int err) { return {-1, err}; }

// One submitted URB. We hold a reference on the client-memory mirror of the urb struct and
// of its buffer; writing to them is flushed back to the client when the reap completes.
struct Urb {
  DataPtr urb;
  DataPtr buffer;  // null for zero-length URBs
  unsigned long addr = 0;
  std::uint8_t type = 0;
  std::uint8_t endpoint = 0;
  int length = 0;

  usbdevfs_urb* raw() const { return reinterpret_cast<usbdevfs_urb*>(urb->data); }
  void finish(int status, int actual) const {
    raw()->status = status;
    raw()->actual_length = actual;
  }
};

// One plug-in of a device: a sysfs entry plus a device node with its own address.
struct Instance {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  int devnum = 0;
  bool controller = false;
  std::size_t unit = 0;  // which controller, when `controller`
  bool gone = false;
  bool listening = false;                                // its device node's ioctl socket is attached
  int active_config = VirtualController::CONFIGURATION;  // 0 = unconfigured
  // Endpoints that answer every transfer with a stall until a CLEAR_HALT for
  // them (or a SETCONFIGURATION) arrives.
  bool in_halted = false;
  bool out_halted = false;
  std::string devnode;
  std::string syspath;

  bool* halt_of(unsigned endpoint) {
    if (endpoint == VirtualController::IN_ENDPOINT) return &in_halted;
    if (endpoint == VirtualController::OUT_ENDPOINT) return &out_halted;
    return nullptr;
  }
};

// One open file descriptor of a device node.
struct Connection {
  UMockdevIoctlClient* client = nullptr;  // referenced
  std::shared_ptr<Instance> dev;
  int id = 0;
  std::uint32_t claimed = 0;  // bitmask of interfaces
  std::deque<Urb> pending;    // submitted, not completed
  std::deque<Urb> done;       // completed, waiting to be reaped
  bool reaped_last = false;   // the last reap returned a URB: the next empty one drains
  GSource* held = nullptr;    // referenced: the source that answers a held reap

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (held) g_source_unref(held);
  }
  // A URB completed: a held reap is answered now, as the kernel's would be.
  void release_held_reap() const {
    if (held) g_source_set_ready_time(held, 0);
  }
};

struct Refusal {
  int error = 0;
  int remaining = 0;  // < 0: forever

  // The errno to fail the next call with, or 0.
  int take() {
    if (error == 0 || remaining == 0) return 0;
    if (remaining > 0) --remaining;
    return error;
  }
};

// One controller: the port it is plugged into, and its script, which carries
// over from one plug-in to the next.
struct Unit {
  int port = 0;
  std::deque<Bytes> queue;
  Bytes stream;
  std::chrono::microseconds period{0};
  bool streaming = false;
  Clock::time_point last_in{};
  // A recording being played (play_reports), and when the last of it went.
  std::deque<VirtualController::PlayedReport> played;
  Clock::time_point played_from{};
  Refusal refuse_config;
  Refusal refuse_claim;
  Refusal refuse_out;
  Refusal refuse_in;
  FaultOverlay faults;
  std::size_t delivered = 0;
};

}  // namespace

struct VirtualController::Core : std::enable_shared_from_this<Core> {
  mutable std::mutex state_lock;
  mutable std::condition_variable changed;

  UMockdevTestbed* testbed = nullptr;
  UMockdevIoctlBase* handler = nullptr;
  gulong ioctl_signal = 0;
  gulong connect_signal = 0;
  bool retired = false;
  bool janitor_running = false;

  std::vector<std::shared_ptr<Instance>> instances;
  std::map<UMockdevIoctlClient*, std::unique_ptr<Connection>> connections;
  int next_devnum = 2;  // 1 is the root hub's address on a real bus
  int next_port = 1;
  int next_handle = 1;

  // The controllers, by index; a deque, so that a new one leaves the others in place.
  std::deque<Unit> units;
  bool kernel_like = true;
  bool hold_clear_halts = false;
  std::size_t clear_halt_requests = 0;

  // What arrived.
  std::vector<OutTransfer> outs;
  std::vector<Event> events;
  std::size_t claims = 0;
  std::vector<unsigned long> unhandled;

  // ---------------------------------------------------------------- test thread side

  Unit& unit_locked(std::size_t index) {
    if (index >= units.size()) throw std::out_of_range("VirtualController: no such controller");
    return units[index];
  }

  std::shared_ptr<Instance> controller_locked(std::size_t unit) const {
    for (auto it = instances.rbegin(); it != instances.rend(); ++it)
      if ((*it)->controller && (*it)->unit == unit && !(*it)->gone) return *it;
    return nullptr;
  }

  // A controller's unit, or null for another device.
  Unit* unit_of(const Instance& inst) { return inst.controller ? &units[inst.unit] : nullptr; }

  // A device at a new port, or a controller at its unit's port.
  void add_instance(std::uint16_t vid, std::uint16_t pid, std::optional<std::size_t> unit) {
    auto inst = std::make_shared<Instance>();
    {
      std::lock_guard lock(state_lock);
      inst->vid = vid;
      inst->pid = pid;
      inst->controller = unit.has_value();
      inst->unit = unit.value_or(0);
      inst->devnum = next_devnum++;
      char node[64];
      std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", BUS, inst->devnum);
      inst->devnode = node;
      const int port = unit ? unit_locked(*unit).port : next_port++;
      inst->syspath = "/sys/devices/usb" + std::to_string(BUS) + "/" + std::to_string(BUS) + "-" + std::to_string(port);
      instances.push_back(inst);
    }

    // The socket must exist before the node appears, or an opener racing the "add"
    // uevent would reach umockdev's default handler.
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, inst->devnode.c_str(), handler, &error)) {
      std::string msg = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      throw std::runtime_error("VirtualController: attach_ioctl failed: " + msg);
    }
    {
      std::lock_guard lock(state_lock);
      inst->listening = true;
    }

    Bytes descriptors = device_descriptor(vid, pid);
    Bytes config = config_descriptor();
    descriptors.insert(descriptors.end(), config.begin(), config.end());
    char ids[64];
    std::snprintf(ids, sizeof ids, "%04x/%04x/100", vid, pid);
    char num[16];
    std::snprintf(num, sizeof num, "%03d", inst->devnum);
    std::string d;
    d += "P: " + inst->syspath.substr(4) + "\n";
    d += "N: " + inst->devnode.substr(5) + "=" + hex(descriptors) + "\n";
    d += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n";
    d += "E: DEVNAME=" + inst->devnode + "\n";
    d += "E: BUSNUM=00" + std::to_string(BUS) + "\nE: DEVNUM=" + std::string(num) + "\n";
    d += std::string("E: PRODUCT=") + ids + "\nE: TYPE=0/0/0\n";
    d += "A: busnum=" + std::to_string(BUS) + "\\n\n";
    d += "A: devnum=" + std::to_string(inst->devnum) + "\\n\n";
    d += "A: dev=189:" + std::to_string(inst->devnum - 1) + "\\n\n";
    d += "A: speed=12\\n\n";
    d += "A: bConfigurationValue=1\\n\nA: bNumConfigurations=1\\n\nA: bNumInterfaces= 1\\n\n";
    char attr[128];
    std::snprintf(attr, sizeof attr, "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: bcdDevice=0100\\n\n", vid, pid);
    d += attr;
    d += "A: manufacturer=Lumenport Test\\n\nA: product=Virtual Controller\\n\n";
    d += "H: descriptors=" + hex(descriptors) + "\n";

    if (!umockdev_testbed_add_from_string(testbed, d.c_str(), &error)) {
      std::string msg = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      throw std::runtime_error("VirtualController: cannot add device: " + msg);
    }
  }

  // Marks an instance gone; URBs in flight complete with -ENODEV. Caller holds state_lock.
  void disconnect_locked(Instance& inst) {
    inst.gone = true;
    for (auto& [client, conn] : connections) {
      if (conn->dev.get() != &inst) continue;
      for (auto& urb : conn->pending) {
        urb.finish(-ENODEV, 0);
        conn->done.push_back(std::move(urb));
      }
      conn->pending.clear();
      conn->release_held_reap();
    }
    changed.notify_all();
  }

  void remove_from_sysfs(const Instance& inst) {
    // The uevent reads the device's properties, so it goes before the removal.
    umockdev_testbed_uevent(testbed, inst.syspath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed, inst.syspath.c_str());
  }

  void record(Op op, const Connection& c, int value, int error) {
    if (!c.dev->controller) return;
    events.push_back({op, c.id, value, error, Clock::now(), c.dev->unit});
    if (op == Op::Claim) ++claims;
    changed.notify_all();
  }

  // ---------------------------------------------------------------- worker thread side

  void on_connected(UMockdevIoctlClient* client) {
    std::lock_guard lock(state_lock);
    connection_for_locked(client);
  }

  Connection* connection_for_locked(UMockdevIoctlClient* client) {
    auto it = connections.find(client);
    if (it != connections.end()) return it->second.get();
    const char* node = umockdev_ioctl_client_get_devnode(client);
    std::shared_ptr<Instance> inst;
    for (auto& i : instances)
      if (node && i->devnode == node) inst = i;
    if (!inst) return nullptr;
    auto conn = std::make_unique<Connection>();
    conn->client = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
    conn->dev = inst;
    conn->id = next_handle++;
    Connection* raw = conn.get();
    connections.emplace(client, std::move(conn));
    if (!janitor_running) {
      // umockdev 0.17 announces no "connected" change, so closed fds are found by
      // looking; 2 ms keeps a close-then-reopen in a test well inside CLOSE_GRACE.
      janitor_running = true;
      GSource* source = g_timeout_source_new(2);
      g_source_set_callback(source, &Core::janitor_tick, new std::weak_ptr<Core>(weak_from_this()), &Core::free_weak);
      g_source_attach(source, g_main_context_get_thread_default());
      g_source_unref(source);
    }
    record(Op::Open, *raw, 0, 0);
    return raw;
  }

  // Forgets closed fds: the kernel releases their claims and kills their URBs on close().
  void prune_closed() {
    std::vector<std::unique_ptr<Connection>> closed;
    {
      std::lock_guard lock(state_lock);
      for (auto it = connections.begin(); it != connections.end();) {
        if (connected_locked(*it->second)) {
          ++it;
          continue;
        }
        record(Op::Close, *it->second, 0, 0);
        closed.push_back(std::move(it->second));
        it = connections.erase(it);
      }
    }
    for (auto& c : closed) g_object_unref(c->client);
  }

  bool connected_locked(const Connection& c) const { return umockdev_ioctl_client_get_connected(c.client); }

  // Another open, still connected handle of the same device holding `mask`.
  bool held_by_other_locked(const Connection& self, std::uint32_t mask) const {
    for (auto& [client, c] : connections)
      if (c.get() != &self && c->dev == self.dev && (c->claimed & mask) && connected_locked(*c)) return true;
    return false;
  }

  // nullopt: the answer depends on a handle that may be closing; ask again shortly.
  std::optional<Result> set_configuration(Connection& c, int value, bool final) {
    if (c.dev->gone) return record_result(Op::SetConfiguration, c, value, fail(ENODEV));
    if (kernel_like && held_by_other_locked(c, ~0u) && !final) return std::nullopt;
    if (int e = refusal(c, &Unit::refuse_config)) return record_result(Op::SetConfiguration, c, value, fail(e));
    if (value != -1 && value != 0 && value != CONFIGURATION)
      return record_result(Op::SetConfiguration, c, value, fail(EINVAL));
    // The kernel refuses while any interface is claimed, by this fd or another one.
    if (kernel_like && (c.claimed || held_by_other_locked(c, ~0u)))
      return record_result(Op::SetConfiguration, c, value, fail(EBUSY));
    c.dev->active_config = value > 0 ? value : 0;
    // As on a device: a configuration selected afresh starts with no endpoint halted.
    c.dev->in_halted = c.dev->out_halted = false;
    if (!retired)
      umockdev_testbed_set_attribute(testbed, c.dev->syspath.c_str(), "bConfigurationValue", value > 0 ? "1\n" : "\n");
    return record_result(Op::SetConfiguration, c, value, ok());
  }

  std::optional<Result> claim(Connection& c, unsigned iface, bool final) {
    if (c.dev->gone) return record_result(Op::Claim, c, int(iface), fail(ENODEV));
    if (iface < 32 && kernel_like && held_by_other_locked(c, 1u << iface) && !final) return std::nullopt;
    if (int e = refusal(c, &Unit::refuse_claim)) return record_result(Op::Claim, c, int(iface), fail(e));
    if (iface >= 32) return record_result(Op::Claim, c, int(iface), fail(EINVAL));
    if (c.claimed & (1u << iface)) return record_result(Op::Claim, c, int(iface), ok());
    if (c.dev->active_config == 0 || iface != INTERFACE) return record_result(Op::Claim, c, int(iface), fail(ENOENT));
    if (kernel_like && held_by_other_locked(c, 1u << iface))
      return record_result(Op::Claim, c, int(iface), fail(EBUSY));
    c.claimed |= 1u << iface;
    return record_result(Op::Claim, c, int(iface), ok());
  }

  Result release(Connection& c, unsigned iface) {
    if (c.dev->gone) return record_result(Op::Release, c, int(iface), fail(ENODEV));
    if (iface >= 32) return record_result(Op::Release, c, int(iface), fail(EINVAL));
    if (!(c.claimed & (1u << iface)) && kernel_like) return record_result(Op::Release, c, int(iface), fail(EINVAL));
    c.claimed &= ~(1u << iface);
    return record_result(Op::Release, c, int(iface), ok());
  }

  // The errno a controller's refusal fails the next call with, or 0.
  int refusal(const Connection& c, Refusal Unit::*which) {
    Unit* unit = unit_of(*c.dev);
    return unit ? (unit->*which).take() : 0;
  }

  Result clear_halt(Connection& c, unsigned endpoint) {
    if (c.dev->gone) return record_result(Op::ClearHalt, c, int(endpoint), fail(ENODEV));
    bool* halted = c.dev->halt_of(endpoint);
    if (!halted) return record_result(Op::ClearHalt, c, int(endpoint), fail(EINVAL));
    *halted = false;
    return record_result(Op::ClearHalt, c, int(endpoint), ok());
  }

  Result record_result(Op op, Connection& c, int value, Result r) {
    record(op, c, value, r.err);
    return r;
  }

  // Answers the standard requests libusb users issue; everything else stalls.
  std::optional<Bytes> control_in(const Connection& c, const std::uint8_t* setup) const {
    const std::uint8_t type = setup[0], request = setup[1];
    const std::uint16_t value = std::uint16_t(setup[2] | setup[3] << 8);
    if (type == 0x80 && request == 6) {  // GET_DESCRIPTOR
      switch (value >> 8) {
        case 1: return device_descriptor(c.dev->vid, c.dev->pid);
        case 2: return (value & 0xFF) == 0 ? std::optional(config_descriptor()) : std::nullopt;
        case 3:
          switch (value & 0xFF) {
            case 0: return Bytes{4, 3, 0x09, 0x04};
            case 1: return string_descriptor("Lumenport Test");
            case 2: return string_descriptor("Virtual Controller");
          }
      }
      return std::nullopt;
    }
    if (type == 0x80 && request == 8) return Bytes{std::uint8_t(c.dev->active_config)};  // GET_CONFIGURATION
    if (type == 0x80 && request == 0) return Bytes{0, 0};                                // GET_STATUS
    return std::nullopt;
  }

  // The kernel claims the interface on first use of one of its endpoints.
  int check_interface(Connection& c) {
    if (c.claimed & (1u << INTERFACE)) return 0;
    if (c.dev->active_config == 0) return ENOENT;
    if (kernel_like && held_by_other_locked(c, 1u << INTERFACE)) return EBUSY;
    c.claimed |= 1u << INTERFACE;
    return 0;
  }

  Result submit(Connection& c, UMockdevIoctlData* arg) {
    if (c.dev->gone) return fail(ENODEV);
    Urb u;
    u.urb = resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!u.urb) return fail(EFAULT);
    const usbdevfs_urb* raw = u.raw();
    u.addr = u.urb->client_addr;
    u.type = raw->type;
    u.endpoint = raw->endpoint;
    u.length = raw->buffer_length;
    if (u.length < 0) return fail(EINVAL);

    const bool control = u.endpoint == 0 || u.endpoint == 0x80;
    if (control) {
      if (u.type != USBDEVFS_URB_TYPE_CONTROL || u.length < 8) return fail(EINVAL);
    } else if (u.endpoint == IN_ENDPOINT) {
      // Bulk URBs are allowed on interrupt endpoints; the kernel converts them.
      if (u.type != USBDEVFS_URB_TYPE_INTERRUPT && u.type != USBDEVFS_URB_TYPE_BULK) return fail(EINVAL);
    } else if (u.endpoint == OUT_ENDPOINT) {
      if (u.type != USBDEVFS_URB_TYPE_BULK) return fail(EINVAL);
    } else {
      return fail(ENOENT);
    }
    if (!control)
      if (int e = check_interface(c)) return fail(e);

    if (u.length > 0) {
      u.buffer = resolve(u.urb.get(), offsetof(usbdevfs_urb, buffer), std::size_t(u.length));
      if (!u.buffer) return fail(EFAULT);
    }

    if (control) {
      const std::uint8_t* setup = u.buffer->data;
      const int wanted = setup[6] | setup[7] << 8;
      if (setup[0] & 0x80) {
        if (auto reply = control_in(c, setup)) {
          int n = std::min({int(reply->size()), wanted, u.length - 8});
          std::memcpy(u.buffer->data + 8, reply->data(), std::size_t(n));
          u.finish(0, n);
        } else {
          u.finish(-EPIPE, 0);
        }
      } else {
        u.finish(-EPIPE, 0);
      }
      c.done.push_back(std::move(u));
      c.release_held_reap();
    } else if (*c.dev->halt_of(u.endpoint)) {
      u.finish(-EPIPE, 0);
      c.done.push_back(std::move(u));
      c.release_held_reap();
    } else if (u.endpoint == OUT_ENDPOINT) {
      if (int e = refusal(c, &Unit::refuse_out)) {
        u.finish(-e, 0);
      } else {
        if (c.dev->controller) {
          Bytes data(u.buffer ? u.buffer->data : nullptr, u.buffer ? u.buffer->data + u.length : nullptr);
          outs.push_back({u.endpoint, std::move(data), Clock::now(), c.dev->unit});
          changed.notify_all();
        }
        u.finish(0, u.length);
      }
      c.done.push_back(std::move(u));
      c.release_held_reap();
    } else if (int e = u.endpoint == IN_ENDPOINT ? refusal(c, &Unit::refuse_in) : 0) {
      u.finish(-e, 0);
      c.done.push_back(std::move(u));
      c.release_held_reap();
    } else {
      c.pending.push_back(std::move(u));
      changed.notify_all();
    }
    return ok();
  }

  // The next report a controller sends, if one is due now.
  static std::optional<Bytes> next_report(Unit& unit, Clock::time_point now) {
    if (!unit.queue.empty()) {
      Bytes r = std::move(unit.queue.front());
      unit.queue.pop_front();
      return r;
    }
    if (!unit.played.empty()) {
      if (now - unit.played_from < unit.played.front().gap) return std::nullopt;
      Bytes r = std::move(unit.played.front().report);
      unit.played.pop_front();
      unit.played_from = now;
      return r;
    }
    if (unit.streaming && now - unit.last_in >= unit.period) return unit.stream;
    return std::nullopt;
  }

  // Completes the oldest IN URB if the device has something to send.
  void run_device(Connection& c) {
    if (!c.dev->controller || c.dev->gone) return;
    auto it = std::find_if(c.pending.begin(), c.pending.end(), [](const Urb& u) { return u.endpoint == IN_ENDPOINT; });
    if (it == c.pending.end()) return;
    const auto now = Clock::now();
    Unit& unit = units[c.dev->unit];
    auto report = next_report(unit, now);
    if (!report) return;
    unit.faults.apply(*report, now);
    const int n = std::min(int(report->size()), it->length);
    if (n > 0) std::memcpy(it->buffer->data, report->data(), std::size_t(n));
    it->finish(0, n);
    unit.last_in = now;
    ++unit.delivered;
    c.done.push_back(std::move(*it));
    c.pending.erase(it);
    changed.notify_all();
  }

  // nullopt: nothing to reap yet.
  std::optional<Result> reap(Connection& c, UMockdevIoctlData* arg) {
    run_device(c);
    if (c.done.empty()) {
      if (c.dev->gone) return fail(ENODEV);
      return std::nullopt;
    }
    Urb u = std::move(c.done.front());
    c.done.pop_front();
    c.reaped_last = true;
    DataPtr slot = resolve(arg, 0, sizeof(void*));
    if (!slot) return fail(EFAULT);
    umockdev_ioctl_data_set_ptr(slot.get(), 0, u.urb.get());
    return ok();
  }

  Result discard(Connection& c, unsigned long addr) {
    if (c.dev->gone) return fail(ENODEV);
    auto it = std::find_if(c.pending.begin(), c.pending.end(), [&](const Urb& u) { return u.addr == addr; });
    if (it == c.pending.end()) return fail(EINVAL);
    it->finish(-ENOENT, 0);
    c.done.push_back(std::move(*it));
    c.pending.erase(it);
    c.release_held_reap();
    return ok();
  }

  // One ioctl on a device node, answered by the piece for its request. Returns
  // nullopt when the answer is deferred: a retry or a held reap gives it later.
  std::optional<Result> dispatch(UMockdevIoctlClient* client, unsigned long request, UMockdevIoctlData* arg) {
    std::lock_guard lock(state_lock);
    if (retired && connections.empty()) return fail(ENODEV);
    Connection* c = connection_for_locked(client);
    if (!c) return fail(ENODEV);

    switch (request) {
      case USBDEVFS_REAPURB: return on_reap(client, *c, arg);
      case USBDEVFS_REAPURBNDELAY: return on_reap_now(client, *c, arg);
      case USBDEVFS_SUBMITURB: return submit(*c, arg);
      case USBDEVFS_DISCARDURB: return discard(*c, *reinterpret_cast<const unsigned long*>(arg->data));
      case USBDEVFS_SETCONFIGURATION:
      case USBDEVFS_CLAIMINTERFACE: return on_configure_or_claim(client, *c, request, arg);
      case USBDEVFS_RELEASEINTERFACE: return on_release(*c, arg);
      case USBDEVFS_GET_CAPABILITIES: return on_capabilities(*c, arg);
      case USBDEVFS_CONNECTINFO: return on_connect_info(*c, arg);
      case USBDEVFS_CONTROL: return on_control(*c, arg);
      case USBDEVFS_SETINTERFACE: return on_set_interface(*c, arg);
      case USBDEVFS_GET_SPEED: return c->dev->gone ? fail(ENODEV) : ok(USB_SPEED_FULL);
      case USBDEVFS_GETDRIVER: return fail(c->dev->gone ? ENODEV : ENODATA);  // no kernel driver bound
      case USBDEVFS_CLEAR_HALT: return on_clear_halt(client, *c, arg);
      case USBDEVFS_RESETEP:
      case USBDEVFS_RESET: return c->dev->gone ? fail(ENODEV) : ok();
      default:
        unhandled.push_back(request);
        return fail(c->dev->gone ? ENODEV : ENOTTY);
    }
  }

  // ---- the pieces of dispatch, one a request (or a pair that shares its handling);
  // each runs under state_lock and returns as dispatch does.

  // The ioctl's argument as one value of type T, copied out of the client's memory.
  template <class T>
  std::optional<T> read_arg(UMockdevIoctlData* arg) {
    DataPtr v = resolve(arg, 0, sizeof(T));
    if (!v) return std::nullopt;
    T value{};
    std::memcpy(&value, v->data, sizeof value);
    return value;
  }

  // A blocking reap: answered by the first URB that completes, however long that takes.
  std::optional<Result> on_reap(UMockdevIoctlClient* client, Connection& c, UMockdevIoctlData* arg) {
    c.reaped_last = false;
    if (auto r = reap(c, arg)) return r;
    retry(
        client, [this, arg](Connection& conn, bool) { return reap(conn, arg); }, std::nullopt);
    return std::nullopt;
  }

  // A non-blocking reap. The device node always polls ready, so libusb follows
  // every poll with one. The reap that drains after a completion is answered at
  // once, as the kernel does: it ends libusb's event handling, and with it the
  // read that completed. The others come from a client with nothing completed:
  // they are held for IDLE_REAP, or until shortly before the next streamed report
  // is due, so that libusb spins only for the last REAP_SPIN.
  std::optional<Result> on_reap_now(UMockdevIoctlClient* client, Connection& c, UMockdevIoctlData* arg) {
    const bool draining = std::exchange(c.reaped_last, false);
    if (auto r = reap(c, arg)) return r;
    if (draining || c.pending.empty()) return fail(EAGAIN);
    const auto now = Clock::now();
    auto until = now + IDLE_REAP;
    if (Unit* unit = unit_of(*c.dev); unit && unit->queue.empty() && !unit->played.empty()) {
      until = std::min(until, unit->played_from + unit->played.front().gap - REAP_SPIN);
    } else if (unit && unit->streaming && unit->queue.empty()) {
      until = std::min(until, unit->last_in + unit->period - REAP_SPIN);
    }
    if (until <= now) return fail(EAGAIN);
    hold_reap(client, arg, until);
    return std::nullopt;
  }

  // SETCONFIGURATION and CLAIMINTERFACE: an answer that depends on another
  // handle that may be closing is asked again until CLOSE_GRACE has passed.
  std::optional<Result> on_configure_or_claim(UMockdevIoctlClient* client, Connection& c, unsigned long request,
                                              UMockdevIoctlData* arg) {
    const auto value = read_arg<int>(arg);
    if (!value) return fail(EFAULT);
    std::function<std::optional<Result>(Connection&, bool)> attempt;
    if (request == USBDEVFS_SETCONFIGURATION)
      attempt = [this, value = *value](Connection& conn, bool final) { return set_configuration(conn, value, final); };
    else
      attempt = [this, value = *value](Connection& conn, bool final) { return claim(conn, unsigned(value), final); };
    if (auto r = attempt(c, false)) return r;
    retry(client, std::move(attempt), Clock::now() + CLOSE_GRACE);
    return std::nullopt;
  }

  Result on_release(Connection& c, UMockdevIoctlData* arg) {
    const auto iface = read_arg<unsigned>(arg);
    if (!iface) return fail(EFAULT);
    return release(c, *iface);
  }

  // A request that asks the device for one value: `value` copied into the
  // client's memory, unless the device is gone.
  template <class T>
  Result answer_with(const Connection& c, UMockdevIoctlData* arg, const T& value) {
    if (c.dev->gone) return fail(ENODEV);
    DataPtr v = resolve(arg, 0, sizeof(T));
    if (!v) return fail(EFAULT);
    std::memcpy(v->data, &value, sizeof value);
    return ok();
  }

  Result on_capabilities(Connection& c, UMockdevIoctlData* arg) { return answer_with(c, arg, CAPABILITIES); }

  Result on_connect_info(Connection& c, UMockdevIoctlData* arg) {
    usbdevfs_connectinfo info{};
    info.devnum = unsigned(c.dev->devnum);
    info.slow = 0;
    return answer_with(c, arg, info);
  }

  // A synchronous control transfer: the standard requests control_in answers,
  // a stall for everything else.
  Result on_control(Connection& c, UMockdevIoctlData* arg) {
    if (c.dev->gone) return fail(ENODEV);
    DataPtr v = resolve(arg, 0, sizeof(usbdevfs_ctrltransfer));
    if (!v) return fail(EFAULT);
    auto* ctrl = reinterpret_cast<usbdevfs_ctrltransfer*>(v->data);
    const std::uint8_t setup[8] = {ctrl->bRequestType, ctrl->bRequest,   lo(ctrl->wValue),  hi(ctrl->wValue),
                                   lo(ctrl->wIndex),   hi(ctrl->wIndex), lo(ctrl->wLength), hi(ctrl->wLength)};
    auto reply = (setup[0] & 0x80) ? control_in(c, setup) : std::nullopt;
    if (!reply) return fail(EPIPE);
    const int n = std::min(int(reply->size()), int(ctrl->wLength));
    if (n > 0) {
      DataPtr data = resolve(v.get(), offsetof(usbdevfs_ctrltransfer, data), std::size_t(n));
      if (!data) return fail(EFAULT);
      std::memcpy(data->data, reply->data(), std::size_t(n));
    }
    return ok(n);
  }

  Result on_set_interface(Connection& c, UMockdevIoctlData* arg) {
    if (c.dev->gone) return fail(ENODEV);
    DataPtr v = resolve(arg, 0, sizeof(usbdevfs_setinterface));
    if (!v) return fail(EFAULT);
    auto* s = reinterpret_cast<usbdevfs_setinterface*>(v->data);
    if (s->interface != INTERFACE || s->altsetting != 0) return fail(EINVAL);
    return ok();
  }

  // Counted as it arrives; answered at once, or once hold_clear_halts is lifted.
  std::optional<Result> on_clear_halt(UMockdevIoctlClient* client, Connection& c, UMockdevIoctlData* arg) {
    const auto endpoint = read_arg<unsigned>(arg);
    if (!endpoint) return fail(EFAULT);
    ++clear_halt_requests;
    changed.notify_all();
    auto attempt = [this, endpoint = *endpoint](Connection& conn, bool) -> std::optional<Result> {
      if (hold_clear_halts && !conn.dev->gone) return std::nullopt;
      return clear_halt(conn, endpoint);
    };
    if (auto r = attempt(c, false)) return r;
    retry(client, std::move(attempt), std::nullopt);
    return std::nullopt;
  }

  // Re-evaluates `attempt` every millisecond on the worker thread until it yields an
  // answer; past `deadline` it is called with final = true and must answer.
  void retry(UMockdevIoctlClient* client, std::function<std::optional<Result>(Connection&, bool)> attempt,
             std::optional<Clock::time_point> deadline) {
    auto* r = new Retry{shared_from_this(), static_cast<UMockdevIoctlClient*>(g_object_ref(client)), std::move(attempt),
                        deadline};
    GSource* source = g_timeout_source_new(1);
    g_source_set_callback(source, &Core::retry_tick, r, &Core::retry_free);
    g_source_attach(source, g_main_context_get_thread_default());
    g_source_unref(source);
  }

  // Answers a non-blocking reap that found nothing at `until`, or as soon as a
  // URB of the client completes: with that URB, or EAGAIN. To the microsecond,
  // unlike retry's ticks, so that a held reap does not slow the stream down.
  void hold_reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg, Clock::time_point until) {
    auto* r = new Retry{shared_from_this(), static_cast<UMockdevIoctlClient*>(g_object_ref(client)),
                        [this, arg](Connection& conn, bool) -> std::optional<Result> {
                          if (conn.held) g_source_unref(std::exchange(conn.held, nullptr));
                          if (auto result = reap(conn, arg)) return result;
                          return fail(EAGAIN);
                        },
                        std::nullopt};
    static GSourceFuncs at_ready_time{nullptr, nullptr, &Core::dispatch_ready, nullptr, nullptr, nullptr};
    GSource* source = g_source_new(&at_ready_time, sizeof(GSource));
    if (Connection* c = connection_for_locked(client)) {
      if (c->held) g_source_unref(c->held);
      c->held = g_source_ref(source);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now()).count();
    g_source_set_ready_time(source, g_get_monotonic_time() + std::max<gint64>(wait, 0));
    g_source_set_callback(source, &Core::retry_tick, r, &Core::retry_free);
    g_source_attach(source, g_main_context_get_thread_default());
    g_source_unref(source);
  }

  static gboolean dispatch_ready(GSource*, GSourceFunc callback, gpointer data) { return callback(data); }

  struct Retry {
    std::shared_ptr<Core> core;
    UMockdevIoctlClient* client;
    std::function<std::optional<Result>(Connection&, bool)> attempt;
    std::optional<Clock::time_point> deadline;
  };

  static gboolean retry_tick(gpointer data) {
    auto* r = static_cast<Retry*>(data);
    if (!umockdev_ioctl_client_get_connected(r->client)) return G_SOURCE_REMOVE;
    std::optional<Result> res;
    {
      std::lock_guard lock(r->core->state_lock);
      auto it = r->core->connections.find(r->client);
      if (it == r->core->connections.end())
        res = fail(ENODEV);
      else
        res = r->attempt(*it->second, r->deadline && Clock::now() >= *r->deadline);
    }
    if (!res) return G_SOURCE_CONTINUE;
    umockdev_ioctl_client_complete(r->client, res->ret, res->err);
    return G_SOURCE_REMOVE;
  }

  static void retry_free(gpointer data) {
    auto* r = static_cast<Retry*>(data);
    g_object_unref(r->client);
    delete r;
  }

  static gboolean ioctl_cb(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto core = static_cast<std::shared_ptr<Core>*>(data)->get();
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    if (auto r = core->dispatch(client, request, arg)) umockdev_ioctl_client_complete(client, r->ret, r->err);
    return TRUE;
  }

  static void connected_cb(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    static_cast<std::shared_ptr<Core>*>(data)->get()->on_connected(client);
  }

  static gboolean janitor_tick(gpointer data) {
    auto core = static_cast<std::weak_ptr<Core>*>(data)->lock();
    if (!core) return G_SOURCE_REMOVE;
    core->prune_closed();
    return G_SOURCE_CONTINUE;
  }

  static void free_shared(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Core>*>(data); }
  static void free_weak(gpointer data) { delete static_cast<std::weak_ptr<Core>*>(data); }
};

namespace {

// Testbeds whose devices were still open at destruction; they must outlive libusb's use of
// their sockets, so they are removed from disk only at exit.
std::mutex kept_dirs_lock;
std::vector<std::string>* kept_dirs = nullptr;

void remove_kept_dirs() {
  std::lock_guard lock(kept_dirs_lock);
  std::error_code ec;
  for (auto& dir : *kept_dirs) std::filesystem::remove_all(dir, ec);
}

}  // namespace

bool VirtualController::preload_active() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload && std::strstr(preload, "libumockdev-preload");
}

VirtualController::VirtualController() : VirtualController(Options{}) {}

VirtualController::VirtualController(Options options) : core_(std::make_shared<Core>()) {
  if (!preload_active())
    throw std::runtime_error(
        "VirtualController needs umockdev's preload library: run this test through "
        "`umockdev-wrapper <test>` (ctest -L usb does)");
  core_->testbed = umockdev_testbed_new();
  // With the preload active, /sys now resolves into the testbed; the real sysfs root has
  // inode 1.
  struct stat st {};
  if (::stat("/sys", &st) != 0 || st.st_ino <= 1) {
    g_object_unref(core_->testbed);
    throw std::runtime_error("VirtualController: /sys is not redirected into the umockdev testbed");
  }
  core_->handler = umockdev_ioctl_base_new();
  core_->ioctl_signal = g_signal_connect_data(core_->handler, "handle-ioctl", G_CALLBACK(&Core::ioctl_cb),
                                              new std::shared_ptr<Core>(core_), &Core::free_shared, GConnectFlags(0));
  core_->connect_signal = g_signal_connect_data(core_->handler, "client-connected", G_CALLBACK(&Core::connected_cb),
                                                new std::shared_ptr<Core>(core_), &Core::free_shared, GConnectFlags(0));
  core_->units.emplace_back();
  core_->units.back().port = core_->next_port++;
  if (options.controller_plugged) {
    try {
      core_->add_instance(VENDOR_ID, PRODUCT_ID, 0);
    } catch (...) {
      release_testbed();
      throw;
    }
  }
}

void VirtualController::release_testbed() {
  g_signal_handler_disconnect(core_->handler, core_->ioctl_signal);
  g_signal_handler_disconnect(core_->handler, core_->connect_signal);
  {
    std::lock_guard lock(core_->state_lock);
    for (auto& [client, conn] : core_->connections) g_object_unref(conn->client);
    core_->connections.clear();
  }
  g_object_unref(core_->testbed);
  g_object_unref(core_->handler);
}

VirtualController::~VirtualController() {
  bool still_open = false;
  {
    std::lock_guard lock(core_->state_lock);
    core_->retired = true;
    for (auto& inst : core_->instances)
      if (!inst->gone) core_->disconnect_locked(*inst);
    for (auto& [client, conn] : core_->connections) still_open |= core_->connected_locked(*conn);
  }
  if (still_open) {
    // Keep serving ENODEV: dropping the testbed would stop its worker thread and leave
    // libusb blocked forever on the next ioctl of a handle it still holds.
    gchar* root = umockdev_testbed_get_root_dir(core_->testbed);
    std::lock_guard lock(kept_dirs_lock);
    if (!kept_dirs) {
      kept_dirs = new std::vector<std::string>;
      std::atexit(remove_kept_dirs);
    }
    kept_dirs->push_back(root);
    g_free(root);
    return;
  }
  release_testbed();
}

void VirtualController::add_device(std::uint16_t vendor_id, std::uint16_t product_id) {
  core_->add_instance(vendor_id, product_id, std::nullopt);
}

std::size_t VirtualController::add_controller() {
  std::size_t index = 0;
  {
    std::lock_guard lock(core_->state_lock);
    index = core_->units.size();
    core_->units.emplace_back();
    core_->units.back().port = core_->next_port++;
  }
  core_->add_instance(VENDOR_ID, PRODUCT_ID, index);
  return index;
}

int VirtualController::port(std::size_t controller) const {
  std::lock_guard lock(core_->state_lock);
  return core_->unit_locked(controller).port;
}

void VirtualController::unplug(std::size_t controller) {
  std::shared_ptr<Instance> inst;
  {
    std::lock_guard lock(core_->state_lock);
    core_->unit_locked(controller);
    inst = core_->controller_locked(controller);
    if (!inst) return;
    core_->disconnect_locked(*inst);
  }
  core_->remove_from_sysfs(*inst);
}

void VirtualController::plug(std::size_t controller) {
  if (plugged(controller)) return;
  // Unplugged devices that nobody holds open any more give up their node's socket,
  // so that many cycles do not pile up descriptors in this process.
  std::vector<std::string> idle_nodes;
  {
    std::lock_guard lock(core_->state_lock);
    for (auto& inst : core_->instances) {
      if (!inst->gone || !inst->listening) continue;
      bool held = false;
      for (auto& [client, conn] : core_->connections) held |= conn->dev == inst && core_->connected_locked(*conn);
      if (held) continue;
      inst->listening = false;
      idle_nodes.push_back(inst->devnode);
    }
  }
  for (const std::string& node : idle_nodes) umockdev_testbed_detach_ioctl(core_->testbed, node.c_str(), nullptr);
  core_->add_instance(VENDOR_ID, PRODUCT_ID, controller);
}

bool VirtualController::plugged(std::size_t controller) const {
  std::lock_guard lock(core_->state_lock);
  core_->unit_locked(controller);
  return core_->controller_locked(controller) != nullptr;
}

std::string VirtualController::sysfs_path(std::size_t controller) const {
  std::lock_guard lock(core_->state_lock);
  core_->unit_locked(controller);
  auto inst = core_->controller_locked(controller);
  return inst ? inst->syspath : std::string();
}

void VirtualController::queue_report(std::span<const std::uint8_t> report, std::size_t controller) {
  std::lock_guard lock(core_->state_lock);
  core_->unit_locked(controller).queue.emplace_back(report.begin(), report.end());
}

void VirtualController::queue_report(std::initializer_list<std::uint8_t> report, std::size_t controller) {
  queue_report(std::span<const std::uint8_t>(report.begin(), report.size()), controller);
}

void VirtualController::stream_reports(std::span<const std::uint8_t> report, std::chrono::microseconds period,
                                       std::size_t controller) {
  std::lock_guard lock(core_->state_lock);
  Unit& unit = core_->unit_locked(controller);
  unit.stream.assign(report.begin(), report.end());
  unit.period = period;
  unit.streaming = true;
}

void VirtualController::play_reports(std::vector<PlayedReport> reports, std::size_t controller) {
  std::lock_guard lock(core_->state_lock);
  Unit& unit = core_->unit_locked(controller);
  unit.played.assign(std::make_move_iterator(reports.begin()), std::make_move_iterator(reports.end()));
  unit.played_from = Clock::now();
}

std::size_t VirtualController::reports_to_play(std::size_t controller) const {
  std::lock_guard lock(core_->state_lock);
  return core_->unit_locked(controller).played.size();
}

void VirtualController::set_stream_byte(std::size_t offset, std::uint8_t value, std::size_t controller) {
  std::lock_guard lock(core_->state_lock);
  Unit& unit = core_->unit_locked(controller);
  if (offset >= unit.stream.size()) throw std::out_of_range("VirtualController::set_stream_byte");
  unit.stream[offset] = value;
}

void VirtualController::silence(std::size_t controller) {
  std::lock_guard lock(core_->state_lock);
  Unit& unit = core_->unit_locked(controller);
  unit.queue.clear();
  unit.played.clear();
  unit.streaming = false;
}

void VirtualController::set_faults(const Faults& faults, std::size_t controller) {
  if (!faults.consistent()) throw std::invalid_argument("VirtualController::set_faults: a cell with two faults");
  std::lock_guard lock(core_->state_lock);
  core_->unit_locked(controller).faults = FaultOverlay(faults);
}

Faults VirtualController::faults(std::size_t controller) const {
  std::lock_guard lock(core_->state_lock);
  return core_->unit_locked(controller).faults.faults();
}

std::size_t VirtualController::reports_delivered(std::size_t controller) const {
  std::lock_guard lock(core_->state_lock);
  return core_->unit_locked(controller).delivered;
}

bool VirtualController::wait_for_pending_read(std::chrono::milliseconds timeout, std::size_t controller) const {
  std::unique_lock lock(core_->state_lock);
  core_->unit_locked(controller);
  return core_->changed.wait_for(lock, timeout, [&] {
    for (auto& [client, conn] : core_->connections)
      if (conn->dev->controller && conn->dev->unit == controller && !conn->dev->gone)
        for (auto& u : conn->pending)
          if (u.endpoint == IN_ENDPOINT) return true;
    return false;
  });
}

void VirtualController::refuse_set_configuration(int error, int times, std::size_t controller) {
  std::lock_guard lock(core_->state_lock);
  core_->unit_locked(controller).refuse_config = {error, times};
}

void VirtualController::refuse_claim(int error, int times, std::size_t controller) {
  std::lock_guard lock(core_->state_lock);
  core_->unit_locked(controller).refuse_claim = {error, times};
}

void VirtualController::refuse_out_transfers(int error, int times, std::size_t controller) {
  std::lock_guard lock(core_->state_lock);
  core_->unit_locked(controller).refuse_out = {error, times};
}

void VirtualController::refuse_in_transfers(int error, int times, std::size_t controller) {
  std::lock_guard lock(core_->state_lock);
  core_->unit_locked(controller).refuse_in = {error, times};
}

void VirtualController::halt_endpoint(std::uint8_t endpoint, std::size_t controller) {
  std::lock_guard lock(core_->state_lock);
  core_->unit_locked(controller);
  auto inst = core_->controller_locked(controller);
  if (!inst) return;
  bool* halted = inst->halt_of(endpoint);
  if (!halted) throw std::invalid_argument("VirtualController::halt_endpoint: not an endpoint of the controller");
  *halted = true;
  // What is in flight on it meets the stall at once.
  for (auto& [client, conn] : core_->connections) {
    if (conn->dev != inst) continue;
    for (auto it = conn->pending.begin(); it != conn->pending.end();) {
      if (it->endpoint != endpoint) {
        ++it;
        continue;
      }
      it->finish(-EPIPE, 0);
      conn->done.push_back(std::move(*it));
      it = conn->pending.erase(it);
      conn->release_held_reap();
    }
  }
  core_->changed.notify_all();
}

void VirtualController::hold_clear_halts(bool hold) {
  std::lock_guard lock(core_->state_lock);
  core_->hold_clear_halts = hold;
}

bool VirtualController::wait_for_clear_halt_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(core_->state_lock);
  return core_->changed.wait_for(lock, timeout, [&] { return core_->clear_halt_requests >= count; });
}

bool VirtualController::halted(std::uint8_t endpoint, std::size_t controller) const {
  std::lock_guard lock(core_->state_lock);
  core_->unit_locked(controller);
  auto inst = core_->controller_locked(controller);
  if (!inst) return false;
  const bool* halted = inst->halt_of(endpoint);
  return halted && *halted;
}

void VirtualController::set_kernel_like_ownership(bool enabled) {
  std::lock_guard lock(core_->state_lock);
  core_->kernel_like = enabled;
}

std::vector<VirtualController::OutTransfer> VirtualController::out_transfers() const {
  std::lock_guard lock(core_->state_lock);
  return core_->outs;
}

std::vector<VirtualController::Event> VirtualController::events() const {
  std::lock_guard lock(core_->state_lock);
  return core_->events;
}

bool VirtualController::wait_for_out_transfers(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(core_->state_lock);
  return core_->changed.wait_for(lock, timeout, [&] { return core_->outs.size() >= count; });
}

bool VirtualController::wait_for_claims(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(core_->state_lock);
  return core_->changed.wait_for(lock, timeout, [&] { return core_->claims >= count; });
}

std::vector<unsigned long> VirtualController::unhandled_requests() const {
  std::lock_guard lock(core_->state_lock);
  return core_->unhandled;
}

}  // namespace lumenport::virtual_controller

#include "check.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "ascii.hpp"
#include "backends/zidozuze_v1.hpp"
#include "backends/zidozuze_v1_led.hpp"
#include "backends/zidozuze_v1_report.hpp"
#include "host_dll.hpp"
#include "ini_file.hpp"
#include "json.hpp"
#include "key_bindings.hpp"
#include "key_names.hpp"
#include "lumenport_version.hpp"
#include "os.hpp"
#include "panel.hpp"
#include "pe_file.hpp"
#include "platform.hpp"
#include "shared_input.hpp"
#include "text.hpp"

namespace lumenport::panel {

namespace {

using Clock = std::chrono::steady_clock;
using zidozuze_v1::UsbError;

struct Check {
  const char* name;
  Outcome outcome = Outcome::Skipped;
  std::string detail;
  std::string advice;  // what to do, for a failed check or a warning
  std::vector<std::string> more;  // extra lines under the check in the text form
  // Runs only when the JSON is built, long after the check function has returned, so its captures
  // must be copies. It is called inside the check's open object and must leave that object open.
  std::function<void(JsonWriter&)> more_json;  // writes extra members in the JSON form
};

Check passed(const char* name, std::string detail) { return {name, Outcome::Passed, std::move(detail), {}, {}, {}}; }
Check failed(const char* name, std::string detail, std::string advice) {
  return {name, Outcome::Failed, std::move(detail), std::move(advice), {}, {}};
}
Check skipped(const char* name, std::string detail) { return {name, Outcome::Skipped, std::move(detail), {}, {}, {}}; }
Check warning(const char* name, std::string detail, std::string advice) {
  return {name, Outcome::Warning, std::move(detail), std::move(advice), {}, {}};
}

// The wording of the user's guide, for the failures that several checks share.
constexpr char DRIVER_SECTION[] = "\"The controller's driver\" in the user's guide";
constexpr char BUSY_ADVICE[] =
    "Another program holds the controller. Is the game running? Then lumenport has it: watch its input with the "
    "plain panel (lumenport-panel without options) instead. Otherwise close other programs that use the "
    "controller: another game or host instance, a configuration tool, a second I/O module.";
constexpr char REPLUG_ADVICE[] =
    "Replug the controller, preferably into a port on the computer itself rather than a hub; reinstall the driver.";
constexpr char GONE_ADVICE[] = "Replug it, wait a few seconds, and run the check again.";
constexpr char NOT_ZIDOZUZE_ADVICE[] = "Replug; try another port or cable; check that the device is a Zidozuze (1CCF:2333).";
std::string kind_of(UsbError error) { return std::string(zidozuze_v1::usb_error_name(error)); }

std::string driver_advice() {
  return std::string("Install WinUSB on the controller's interface 0 with Zadig: see ") + DRIVER_SECTION + ".";
}

// What to do when opening, configuring or claiming fails with `error`.
std::string open_advice(UsbError error) {
  switch (error) {
    case UsbError::Busy: return BUSY_ADVICE;
    case UsbError::NotSupported:
    case UsbError::NotFound: return driver_advice();
    case UsbError::Access: return os::ACCESS_ADVICE;
    case UsbError::NoDevice: return GONE_ADVICE;
    default: return REPLUG_ADVICE;
  }
}

// How an outcome shows: its name in the JSON form, its mark in the text form.
struct OutcomeText {
  const char* name;
  const char* mark;
};

OutcomeText text_of(Outcome outcome) {
  switch (outcome) {
    case Outcome::Passed: return {"passed", "[ ok ]"};
    case Outcome::Warning: return {"warning", "[warn]"};
    case Outcome::Failed: return {"failed", "[FAIL]"};
    case Outcome::Skipped: break;
  }
  return {"skipped", "[ -- ]"};
}

// ---- the controller --------------------------------------------------------

// What the check found of one of several listed controllers: how far the
// backend's search got with it and, once claimed, whether it sent a report.
struct ControllerFinding {
  zidozuze_v1::ControllerId id;
  zidozuze_v1::SearchStage stage;
  UsbError error;  // what refused the step, or what failed the read
  bool sends = false;
  bool read_failed = false;
};

// The controller as far as the checks got with it. Destroying it releases the
// interface and closes the handle (the link goes before the context it was
// opened in), so the check never keeps the controller.
struct Session {
  std::optional<zidozuze_v1::UsbContext> usb;
  // Every controller listed, in list order, and the one the rows below check.
  std::vector<zidozuze_v1::ControllerId> controllers;
  std::optional<zidozuze_v1::ControllerId> device;
  // How far the library's search got with that one, as the Open and
  // Configuration rows tell it; none when the search did not try it (`missed`
  // says why). The link once it is claimed, for the Reports and LEDs rows.
  std::optional<zidozuze_v1::SearchStep> step;
  UsbError missed = UsbError::DeviceNotFound;
  std::optional<zidozuze_v1::ControllerLink> link;
  // With several controllers listed: each one, in the order lumenport tries
  // them, and the one the rows below check.
  std::vector<ControllerFinding> findings;
  std::optional<zidozuze_v1::ControllerId> checked;
};

// ---- several controllers ---------------------------------------------------

// How long a controller may take to send its first report before it counts as
// silent, as the Reports row waits.
constexpr auto SILENT_AFTER = std::chrono::seconds(1);

// Tries every listed controller by the library's own search and in its order,
// reads each one claimed until its first report or for SILENT_AFTER, and lets
// it go again.
class ControllerSurvey final : public zidozuze_v1::SearchObserver {
 public:
  bool tried(const zidozuze_v1::SearchStep& step, const zidozuze_v1::ControllerLink* claimed) override {
    ControllerFinding found{step.id, step.stage, step.error};
    if (claimed != nullptr) read_first_report(*claimed, found);
    findings.push_back(found);
    return false;
  }

  std::vector<ControllerFinding> findings;

 private:
  static void read_first_report(const zidozuze_v1::ControllerLink& link, ControllerFinding& found) {
    // Room for a whole full-speed packet, as the Reports row reads.
    std::uint8_t buffer[64];
    const Clock::time_point start = Clock::now();
    while (Clock::now() - start < SILENT_AFTER) {
      auto received = link.read_report(buffer, sizeof buffer);
      if (received) {
        found.sends = true;
        return;
      }
      if (received.error() != UsbError::Timeout) {
        found.read_failed = true;
        found.error = received.error();
        return;
      }
    }
  }
};

bool is_silent(const ControllerFinding& found) {
  return found.stage == zidozuze_v1::SearchStage::Claimed && !found.sends && !found.read_failed;
}

std::string where_of(const zidozuze_v1::ControllerId& id) {
  return zidozuze_v1::port_text(id.port) + " (address " + std::to_string(id.address) + ")";
}

std::string finding_text(const ControllerFinding& found) {
  const std::string error = "(" + std::string(zidozuze_v1::usb_error_name(found.error)) + ")";
  std::string text = where_of(found.id) + ": ";
  switch (found.stage) {
    case zidozuze_v1::SearchStage::OpenRefused: return text + "could not be opened " + error;
    case zidozuze_v1::SearchStage::ConfigurationRefused: return text + "opened, configuration 1 was refused " + error;
    case zidozuze_v1::SearchStage::ClaimRefused: return text + "opened, interface 0 could not be claimed " + error;
    case zidozuze_v1::SearchStage::Claimed: break;
  }
  text += "opened and claimed, ";
  if (found.read_failed) return text + "reading failed " + error;
  return text + (found.sends ? "sends reports" : "silent: no report in 1 s");
}

const char* finding_name(const ControllerFinding& found) {
  switch (found.stage) {
    case zidozuze_v1::SearchStage::OpenRefused: return "open refused";
    case zidozuze_v1::SearchStage::ConfigurationRefused: return "configuration refused";
    case zidozuze_v1::SearchStage::ClaimRefused: return "claim refused";
    case zidozuze_v1::SearchStage::Claimed: break;
  }
  if (found.read_failed) return "reading failed";
  return found.sends ? "sends reports" : "silent";
}

// Tries each of the listed controllers (see ControllerSurvey) and points
// `session` at the one lumenport ends up reading: the first that opens, claims
// and sends, as the library leaves a silent one for the next that opens; else
// the first that opens and claims. What follows the USB row's "found (...)".
std::string survey_controllers(Session& session, int controllers) {
  ControllerSurvey survey;
  // Every controller is let go again, so the search itself finds none.
  (void)zidozuze_v1::ControllerLink::open_listed(session.usb->get(), {}, &survey);
  session.findings = std::move(survey.findings);
  const ControllerFinding* chosen = nullptr;
  const ControllerFinding* first_claimed = nullptr;
  for (const ControllerFinding& found : session.findings) {
    if (found.stage != zidozuze_v1::SearchStage::Claimed) continue;
    if (first_claimed == nullptr) first_claimed = &found;
    if (found.sends) {
      chosen = &found;
      break;
    }
  }
  std::string several = "; " + std::to_string(controllers) + " are connected, ";
  if (chosen == nullptr && first_claimed == nullptr) return several + "none opens and claims, the first one is checked";
  if (chosen == first_claimed) {
    several += "this is the one lumenport would open (the first that opens and claims)";
  } else if (chosen != nullptr) {
    several += "this is the one lumenport would use (the first that opens, claims and sends: it leaves a silent one "
               "after 2 s)";
  } else {
    chosen = first_claimed;
    several += "none sends reports, this is the one lumenport would open (the first that opens and claims)";
  }
  session.checked = chosen->id;
  session.device = chosen->id;
  return several;
}

// The lines under the USB row, and its JSON members, for several controllers.
void add_findings(Check& check, const Session& session) {
  if (session.findings.empty()) return;
  for (const ControllerFinding& found : session.findings) {
    check.more.push_back(finding_text(found) + (session.checked == found.id ? ", checked below" : ""));
  }
  check.more_json = [findings = session.findings, checked = session.checked](JsonWriter& json) {
    json.key("controllers").begin_array();
    for (const ControllerFinding& found : findings) {
      json.begin_object();
      json.key("where").string(zidozuze_v1::port_text(found.id.port));
      json.key("address").integer(found.id.address);
      json.key("result").string(finding_name(found));
      if (found.stage != zidozuze_v1::SearchStage::Claimed || found.read_failed) {
        json.key("error").string(zidozuze_v1::usb_error_name(found.error));
      }
      json.key("checked").boolean(checked == found.id);
      json.end_object();
    }
    json.end_array();
  };
}

// A Reports row that passed becomes a warning when another listed controller
// is silent: lumenport works, after 2 s, but that controller is faulty.
void warn_of_silent_others(Check& check, const Session& session) {
  if (check.outcome != Outcome::Passed) return;
  // Those lumenport tries before this one, which it takes first and leaves
  // after 2 s, and those it tries after it, which it never takes.
  std::string before;
  std::string after;
  bool passed_checked = false;
  for (const ControllerFinding& found : session.findings) {
    if (session.checked == found.id) passed_checked = true;
    if (!is_silent(found) || session.checked == found.id) continue;
    std::string& list = passed_checked ? after : before;
    list += (list.empty() ? "" : ", ") + zidozuze_v1::port_text(found.id.port);
  }
  if (before.empty() && after.empty()) return;
  check.outcome = Outcome::Warning;
  auto silent = [](const std::string& list) { return "the controller at " + list + " sends nothing (no report in 1 s)"; };
  if (!before.empty()) check.detail += "; " + silent(before) + ": lumenport leaves it for this one after 2 s";
  if (!after.empty()) check.detail += "; " + silent(after) + ": lumenport takes this one first";
  check.advice =
      "Unplug the silent controller, or replug it, preferably into a port on the computer itself; when the game "
      "starts while it is the one listed first, its input stays dead for the first 2 s.";
}

Check check_usb(Session& session) {
  const char* name = "USB";
  auto usb = zidozuze_v1::UsbContext::create();
  if (!usb) {
    return failed(name, "libusb could not start (" + kind_of(usb.error()) + "): no USB device can be listed",
                  REPLUG_ADVICE);
  }
  session.usb.emplace(std::move(usb).value());
  auto listed = zidozuze_v1::list_devices(session.usb->get());
  if (!listed) {
    return failed(name, "libusb could not list the USB devices (" + kind_of(listed.error()) + ")", REPLUG_ADVICE);
  }
  const std::size_t count = listed.value().size();
  std::vector<std::uint16_t> others;  // product ids of the vendor's other devices
  for (const zidozuze_v1::ListedDevice& device : listed.value()) {
    if (device.is_controller()) {
      session.controllers.push_back(device.id);
    } else if (device.described && device.vendor_id == zidozuze_v1::ZIDOZUZE_VENDOR_ID) {
      others.push_back(device.product_id);
    }
  }

  if (!session.controllers.empty()) {
    // The first one listed; with several, the one the library would open takes its place below.
    session.device = session.controllers.front();
    const int controllers = static_cast<int>(session.controllers.size());
    const std::string several = controllers > 1 ? survey_controllers(session, controllers) : std::string();
    std::string detail = "controller 1CCF:2333 found (bus " + std::to_string(session.device->port.bus) +
                         ", address " + std::to_string(session.device->address) + ")" + several;
    Check check = passed(name, detail);
    add_findings(check, session);
    return check;
  }
  if (!others.empty()) {
    std::string ids;
    for (std::uint16_t product : others) {
      ids += (ids.empty() ? "" : ", ") + std::string("1CCF:") + hex_digits(product, 4, HexLetters::Upper);
    }
    return failed(name,
                  "no controller 1CCF:2333, but another product of its vendor is connected: " + ids +
                      " (lumenport only uses the Zidozuze 1CCF:2333)",
                  "Check that the device is a Zidozuze: another model or firmware of the vendor has another product "
                  "id, which lumenport does not use.");
  }
  if (count == 0) {
    return failed(name,
                  "no USB device is visible at all (0 devices listed): the system shows this program no USB "
                  "device, as under Wine or in a virtual machine without USB passthrough",
                  "Run the check on the Windows the controller is plugged into; in a virtual machine, pass the "
                  "controller through to it.");
  }
  return failed(name,
                "no controller is connected (no USB device 1CCF:2333, nor any other of vendor 1CCF; " +
                    std::to_string(count) + (count == 1 ? " USB device" : " USB devices") + " listed)",
                "Check the cable and try another USB port. Without a WinUSB driver the controller is still listed "
                "here, so this is not the driver.");
}

// Busy or Access while a shared block exists: most likely a game holds the controller.
std::string game_hint(UsbError error, bool block_exists) {
  if (!block_exists || (error != UsbError::Busy && error != UsbError::Access)) return {};
  return "; a shared input block exists: a game seems to be running, or one left its block behind";
}

// Keeps how far the library's search got with the one controller it tries, and
// takes that controller once it is claimed.
class StepOfChecked final : public zidozuze_v1::SearchObserver {
 public:
  bool tried(const zidozuze_v1::SearchStep& tried_step, const zidozuze_v1::ControllerLink*) override {
    step = tried_step;
    return true;
  }

  std::optional<zidozuze_v1::SearchStep> step;
};

// Opens, configures and claims the controller the rows check by the library's
// own search, every other listed controller left alone.
void open_checked(Session& session) {
  std::vector<zidozuze_v1::ControllerId> others;
  for (const zidozuze_v1::ControllerId& id : session.controllers) {
    if (id != *session.device) others.push_back(id);
  }
  zidozuze_v1::SearchPlan plan;
  plan.skipped = others;
  StepOfChecked observer;
  auto link = zidozuze_v1::ControllerLink::open_listed(session.usb->get(), plan, &observer);
  session.step = observer.step;
  if (link) {
    session.link.emplace(std::move(link).value());
  } else if (!observer.step) {
    // Not listed any more: it went away since the USB row saw it.
    session.missed = link.error() == UsbError::DeviceNotFound ? UsbError::NoDevice : link.error();
  }
}

Check check_open(Session& session, bool block_exists) {
  const char* name = "Open";
  if (!session.device) return skipped(name, "not tried: no controller");
  open_checked(session);
  if (session.step && session.step->stage != zidozuze_v1::SearchStage::OpenRefused) {
    return passed(name, "the controller was opened");
  }
  const UsbError error = session.step ? session.step->error : session.missed;
  std::string kind = kind_of(error);
  std::string detail;
  switch (error) {
    case UsbError::NotSupported:
    case UsbError::NotFound:
      detail = "the controller is listed but cannot be opened (" + kind +
               "): its interface has no WinUSB-compatible driver";
      break;
    case UsbError::Access: detail = os::ACCESS_DETAIL; break;
    case UsbError::Busy: detail = "the controller is in use by another program (Busy)"; break;
    case UsbError::NoDevice: detail = "the controller went away while it was being opened (NoDevice)"; break;
    default: detail = "the controller could not be opened (" + kind + ")"; break;
  }
  return failed(name, detail + game_hint(error, block_exists), open_advice(error));
}

Check check_configuration(const Session& session, bool block_exists) {
  const char* name = "Configuration";
  if (!session.step || session.step->stage == zidozuze_v1::SearchStage::OpenRefused) {
    return skipped(name, "not tried: the controller is not open");
  }
  auto refused = [&](const std::string& step, UsbError error) {
    return failed(name, step + " (" + kind_of(error) + ")" + game_hint(error, block_exists), open_advice(error));
  };
  // As the library does it: the configuration first, then the claim.
  switch (session.step->stage) {
    case zidozuze_v1::SearchStage::ConfigurationRefused:
      return refused("configuration 1 was refused", session.step->error);
    case zidozuze_v1::SearchStage::ClaimRefused:
      return refused("interface 0 could not be claimed", session.step->error);
    case zidozuze_v1::SearchStage::OpenRefused:
    case zidozuze_v1::SearchStage::Claimed: break;
  }
  return passed(name, "configuration 1 set, interface 0 claimed");
}

Check check_reports(const Session& session) {
  const char* name = "Reports";
  if (!session.link) return skipped(name, "not tried: the controller's interface is not claimed");
  constexpr int EXPECTED_LENGTH = shared_block::SHARED_INPUT_SIZE;
  // Room for a whole full-speed packet, so a longer report shows its length.
  std::uint8_t buffer[64];
  Bytes last{};
  int reports = 0;
  int shortest = 0;
  int longest = 0;
  std::optional<UsbError> error;
  const Clock::time_point start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(1)) {
    auto received = session.link->read_report(buffer, sizeof buffer);
    if (!received) {
      if (received.error() == UsbError::Timeout) continue;
      error = received.error();
      break;
    }
    int length = received.value();
    shortest = reports == 0 ? length : std::min(shortest, length);
    longest = reports == 0 ? length : std::max(longest, length);
    ++reports;
    last.fill(0);
    std::copy_n(buffer, std::min(length, EXPECTED_LENGTH), last.begin());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  char counted[96];
  std::snprintf(counted, sizeof counted, "%d reports in %.2f s (%.0f per second)", reports, seconds,
                reports / seconds);
  std::string lengths = shortest == longest ? std::to_string(shortest) + " bytes each"
                                            : std::to_string(shortest) + " to " + std::to_string(longest) + " bytes";
  Check check;
  if (error) {
    std::string detail = std::string("reading failed (") + std::string(zidozuze_v1::usb_error_name(*error)) +
                         ") after " + counted;
    check = *error == UsbError::NoDevice
                ? failed(name, detail,
                         "Plug it back in and run the check again. A controller that drops out by itself points at "
                         "the cable, the port or power (hubs, USB power saving).")
                : failed(name, detail, NOT_ZIDOZUZE_ADVICE);
  } else if (reports == 0) {
    check = failed(name, "no report in 1 s: the controller is connected but silent",
                   "Replug the controller; use another port or cable; avoid unpowered hubs.");
  } else if (shortest != EXPECTED_LENGTH || longest != EXPECTED_LENGTH) {
    check = failed(name,
                   std::string(counted) + ", " + lengths + ", not the " + std::to_string(EXPECTED_LENGTH) +
                       " bytes lumenport reads",
                   "Check that the device is a Zidozuze (1CCF:2333) with its own firmware.");
  } else {
    check = passed(name, std::string(counted) + ", " + lengths);
    warn_of_silent_others(check, session);
  }
  if (reports > 0) {
    View view = decode(last);
    check.more.push_back("the last report:");
    for (const std::string& row : view_rows(view, Ruler::Hidden)) check.more.push_back(row);
    const double per_second = reports / seconds;
    check.more_json = [=](JsonWriter& json) {
      json.key("reports").integer(reports);
      json.key("per_second").fixed(per_second, 1);
      json.key("shortest").integer(shortest);
      json.key("longest").integer(longest);
      json.key("last").begin_object();
      write_view_members(json, view);
      json.end_object();
    };
  }
  return check;
}

// One LED frame: every slider and board LED at `level` in each channel.
zidozuze_v1::LedFrame led_frame(std::uint8_t level) {
  zidozuze_v1::LedFrame frame;
  // Sized to reach the end of the second board's LED in the source layout. Every byte holds the
  // same level, so one buffer can feed the slider and both boards whatever offsets they read from.
  std::uint8_t rgb[zidozuze_v1::BOARD_SOURCE_OFFSETS[1] + zidozuze_v1::BYTES_PER_LED];
  std::fill(std::begin(rgb), std::end(rgb), level);
  zidozuze_v1::write_led_header(frame);
  zidozuze_v1::write_slider_section(frame, rgb);
  zidozuze_v1::write_board_section(frame, 0, rgb);
  zidozuze_v1::write_board_section(frame, 1, rgb);
  return frame;
}

Check check_leds(const Session& session) {
  const char* name = "LEDs";
  if (!session.link) return skipped(name, "not tried: the controller's interface is not claimed");
  constexpr std::uint8_t DIM = 0x20;
  // The whole frame must go out: a partial one is a failure here, unlike in the
  // library, which sends everything again on the next update.
  auto send = [&](const zidozuze_v1::LedFrame& frame) -> std::optional<std::string> {
    auto sent = session.link->write_frame(frame.bytes);
    if (!sent) return std::string(zidozuze_v1::usb_error_name(sent.error()));
    if (sent.value() != zidozuze_v1::LED_FRAME_LENGTH) {
      return std::to_string(sent.value()) + " of " + std::to_string(zidozuze_v1::LED_FRAME_LENGTH) + " bytes";
    }
    return std::nullopt;
  };
  std::optional<std::string> white = send(led_frame(DIM));
  if (!white) platform::sleep_ms(500);
  // Off in any case, so that no light stays on after a half-sent frame.
  std::optional<std::string> off = send(led_frame(0));
  constexpr char LED_ADVICE[] =
      "Replug the controller; try another port or cable; check that the device is a Zidozuze (1CCF:2333).";
  if (white) return failed(name, "the frame lighting everything dim white was not sent (" + *white + ")", LED_ADVICE);
  if (off) return failed(name, "the frame turning everything off was not sent (" + *off + ")", LED_ADVICE);
  return passed(name, "everything lit dim white for half a second, then off (two frames of " +
                          std::to_string(zidozuze_v1::LED_FRAME_LENGTH) + " bytes sent)");
}

// ---- the keyboard ------------------------------------------------------------

// What stands at the key file's name, as the library's reader sees it.
std::string key_file_state(bool& file_found, bool& section_found) {
  std::error_code error;
  const std::string where = os::where_in_current_folder(KEY_BINDINGS_FILE);
  const std::filesystem::path path = os::host_path(KEY_BINDINGS_FILE);
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  file_found = std::filesystem::exists(status);
  section_found = false;
  if (!file_found) return where + " not found: the defaults apply";
  if (!std::filesystem::is_regular_file(status)) return where + " is not a file: the defaults apply";
  if (const std::optional<std::uintmax_t> limit = os::key_file_limit()) {
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (!error && size > *limit) {
      return where + " found, but larger than the " + std::to_string(*limit >> 20) +
             " MiB lumenport reads: the defaults apply";
    }
  }
  section_found = platform::profile_has_section(KEY_BINDINGS_SECTION, KEY_BINDINGS_FILE);
  return section_found ? where + " found, with an [io3] section"
                       : where + " found, without an [io3] section: the defaults apply";
}

Check check_keyboard() {
  const char* name = "Keyboard";
  KeyBindings keys = read_key_bindings();
  bool file_found = false;
  bool section_found = false;
  const std::string file_state = key_file_state(file_found, section_found);
  std::string listed;
  std::string unusable;
  const std::pair<const char*, std::uint32_t> bindings[] = {{"test", keys.test}, {"service", keys.service}, {"coin", keys.coin}};
  for (const auto& [key, code] : bindings) {
    const char* key_label = key_name(code);
    if (!listed.empty()) listed += ", ";
    // As written: a value of -5 is read as 4294967291, and shown as -5.
    listed += std::string(key) + " " + std::to_string(static_cast<std::int32_t>(code)) + " (" +
              (key_label != nullptr ? std::string(key_label) : std::string("no key name")) + ")";
    if (code == 0 || code > 254) unusable += (unusable.empty() ? "" : ", ") + std::string(key);
  }
  std::string near_miss;
  if (file_found && !section_found) {
    for (const std::string& section : platform::profile_section_names(KEY_BINDINGS_FILE)) {
      // The '3' must stay: [io4] is another module's section.
      if (!near_miss_of_section(section, KEY_BINDINGS_SECTION, "3")) continue;
      near_miss = section;
      break;
    }
  }
  Check check;
  if (!unusable.empty()) {
    check = failed(name, listed + "; " + file_state + "; not a virtual-key code: " + unusable,
                   "Set the key in the [io3] section of segatools.ini to a Windows virtual-key code in "
                   "decimal, for example 49 for the 1 key (see \"Keyboard keys\" in the user's guide).");
  } else if (!near_miss.empty()) {
    check = warning(name, listed + "; " + file_state + "; its section [" + near_miss + "] looks like a misspelt [io3]",
                    "Rename the section [" + near_miss + "] to [io3] in segatools.ini: lumenport reads the keys "
                    "from [io3] only.");
  } else {
    check = passed(name, listed + "; " + file_state);
  }
  check.more_json = [=](JsonWriter& json) {
    json.key("file_found").boolean(file_found);
    json.key("section_found").boolean(section_found);
    json.key("keys").begin_object();
    for (const auto& [key, code] : bindings) json.key(key).integer(static_cast<std::int32_t>(code));
    json.end_object();
    if (!near_miss.empty()) json.key("near_miss").string(near_miss);
  };
  return check;
}

// ---- the host setting -----------------------------------------------------------

// The host loads its I/O DLL from segatools.ini, section [chuniio]: `path` in a
// host with one process, `path32` and `path64` in one that loads a DLL into a
// 32-bit and one into a 64-bit process.
constexpr char HOST_SECTION[] = "chuniio";
constexpr HostKey HOST_KEYS[] = {{"path", 0}, {"path32", 32}, {"path64", 64}};

// "line 3", "lines 3 and 9", "lines 3, 9 and 12".
std::string lines_text(const std::vector<std::size_t>& lines) {
  std::string text = lines.size() == 1 ? "line " : "lines ";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) text += i + 1 == lines.size() ? " and " : ", ";
    text += std::to_string(lines[i]);
  }
  return text;
}

// "a", "a and b", "a, b and c".
std::string join_words(const std::vector<std::string>& words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i != 0) text += i + 1 == words.size() ? " and " : ", ";
    text += words[i];
  }
  return text;
}

// What a [chuniio] section holds, as written: "line 3: path=a.dll, path64=".
std::string section_text(const IniSection& section) {
  std::string text = "line " + std::to_string(section.line) + ": ";
  if (section.keys.empty()) return text + "no keys";
  for (std::size_t i = 0; i < section.keys.size(); ++i) {
    text += (i == 0 ? "" : ", ") + section.keys[i].key + "=" + section.keys[i].value;
  }
  return text;
}

// One of the keys the host reads, in any ASCII letter case, as the profile
// calls compare them.
bool host_key(std::string_view key) {
  for (const HostKey& known : HOST_KEYS) {
    if (equal_ignoring_ascii_case(key, known.key)) return true;
  }
  return false;
}

// What the file's text shows about the setting beyond the values the profile
// calls return: null when the file cannot be read as text (too large, gone).
std::optional<IniFacts> host_ini_facts(const std::filesystem::path& path) {
  std::optional<std::string> bytes = os::read_small_file(path, INI_TEXT_LIMIT);
  if (!bytes) return std::nullopt;
  std::vector<std::string_view> keys;
  for (const HostKey& key : HOST_KEYS) keys.emplace_back(key.key);
  return ini_facts(ini_text(std::move(*bytes)), HOST_SECTION, keys);
}

// Keys under the [chuniio] the host reads that it does not know: a misspelt
// path32 ("path_32"), or another module's name for it ("dllpath").
void explain_unknown_keys(const IniFacts& facts, std::vector<std::string>& notes, std::vector<std::string>& advice) {
  if (facts.sections.empty()) return;
  std::vector<std::string> unknown;
  std::vector<std::size_t> lines;
  for (const IniKey& key : facts.sections.front().keys) {
    if (host_key(key.key)) continue;
    unknown.push_back(key.key + "=");
    lines.push_back(key.line);
  }
  if (unknown.empty()) return;
  notes.push_back("the host does not read " + join_words(unknown) + " (" + lines_text(lines) +
                  ") under [chuniio]: it reads path, path32 and path64 only");
  advice.push_back("Write the key as path (or as path32 and path64) instead of " + join_words(unknown) +
                   " under [chuniio] in segatools.ini.");
}

// The row when the file names no I/O DLL the host reads: what it holds
// instead, and what to do about it.
void explain_no_dll(const std::optional<IniFacts>& facts, std::vector<std::string>& notes,
                    std::vector<std::string>& advice, std::string& near_miss) {
  if (!facts) return;
  if (facts->sections.empty()) notes.emplace_back("it has no [chuniio] section");
  for (const std::string& section : facts->other_sections) {
    if (!near_miss_of_section(section, HOST_SECTION)) continue;
    near_miss = section;
    notes.push_back("its section [" + section + "] looks like a misspelt [chuniio]");
    // Renamed beside a [chuniio] that is there, it would be a second one, which
    // the host does not read.
    advice.push_back(facts->sections.empty()
                         ? "Rename the section [" + section + "] to [chuniio] in segatools.ini: the host reads its "
                           "setting from [chuniio] only."
                         : "Move the lines of [" + section + "] into the [chuniio] section at line " +
                               std::to_string(facts->sections.front().line) +
                               " of segatools.ini, and delete [" + section + "]: the host reads its setting from "
                               "[chuniio] only.");
    break;
  }
  if (!facts->sections.empty()) {
    std::vector<std::string> empty;
    std::vector<std::size_t> lines;
    for (const IniKey& key : facts->sections.front().keys) {
      if (!host_key(key.key) || !key.value.empty()) continue;
      empty.push_back(key.key + "=");
      lines.push_back(key.line);
    }
    if (!empty.empty()) notes.push_back(join_words(empty) + " (" + lines_text(lines) + ") names no file");
    explain_unknown_keys(*facts, notes, advice);
  }
  if (!facts->commented_out.empty()) {
    std::vector<std::string> texts;
    std::vector<std::size_t> lines;
    for (const CommentedLine& line : facts->commented_out) {
      texts.push_back(line.text);
      lines.push_back(line.line);
    }
    notes.push_back("commented out: " + join_words(texts) + " (" + lines_text(lines) + ")");
    advice.push_back(std::string("Take the ; (or #) off the start of ") +
                     (lines.size() == 1 ? "" : "the lines the host needs among ") + lines_text(lines) +
                     " of segatools.ini: lines commented out, as in the sample, are not read.");
  }
}

// Two [chuniio] sections or more: the profile calls read the first section of
// a name and never look at the others, so the others' lines do nothing.
void explain_sections(const IniFacts& facts, std::vector<std::string>& notes, std::vector<std::string>& advice) {
  std::vector<std::size_t> other_lines;
  std::string others;
  for (std::size_t i = 1; i < facts.sections.size(); ++i) {
    other_lines.push_back(facts.sections[i].line);
    others += (i == 1 ? "" : "; ") + section_text(facts.sections[i]);
  }
  const bool one = other_lines.size() == 1;
  notes.push_back("segatools.ini has " + std::to_string(facts.sections.size()) +
                  " [chuniio] sections: the host reads the first one only (" + section_text(facts.sections.front()) +
                  "), not " + (one ? "the second" : "the others") + " (" + others + ")");
  advice.push_back("Keep one [chuniio] section in segatools.ini: put the lines the host needs into the one at line " +
                   std::to_string(facts.sections.front().line) + " and delete the " + (one ? "one" : "ones") + " at " +
                   lines_text(other_lines) + ".");
}

Check check_host_setting() {
  const char* name = "Host setting";
  std::error_code error;
  const std::filesystem::path path = os::host_path(KEY_BINDINGS_FILE);
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) {
    // Most likely the check runs in another folder than the game's: there is
    // nothing to add a line to, and nothing was checked.
    std::error_code no_folder;
    Check check = warning(name,
                          "no segatools.ini in " + os::utf8_of(std::filesystem::current_path(no_folder)) +
                              ": the host setting and the keys were not checked",
                          std::string("Run the check from the game's folder, the one with its segatools.ini: ") +
                              os::CHANGE_FOLDER + " <the game's folder>, then \"" + os::program_path() +
                              "\" --check.");
    check.more_json = [](JsonWriter& json) {
      json.key("file_found").boolean(false);
      json.key("keys").begin_array();
      json.end_array();
    };
    return check;
  }

  std::vector<KeyFinding> findings;
  for (const HostKey& key : HOST_KEYS) {
    const HostValue value = read_host_value(HOST_SECTION, key.key, KEY_BINDINGS_FILE);
    if (!value.text.empty()) findings.push_back(check_host_key(key, value));
  }
  const std::optional<IniFacts> facts =
      std::filesystem::is_regular_file(status) ? host_ini_facts(path) : std::nullopt;

  // What the file as a whole shows comes before what each value is.
  Outcome outcome = Outcome::Passed;
  std::vector<std::string> notes;
  std::vector<std::string> advice;
  if (facts && facts->sections.size() > 1) {
    outcome = Outcome::Warning;
    explain_sections(*facts, notes, advice);
  }

  Check check;
  check.name = name;
  std::string near_miss;
  if (findings.empty()) {
    outcome = Outcome::Failed;
    const std::string where = os::where_in_current_folder(KEY_BINDINGS_FILE);
    if (!std::filesystem::is_regular_file(status)) {
      check.detail = where + " is not a file: the host reads no setting from it, and the game does not load lumenport";
      advice.push_back("Put the game's segatools.ini in place of what stands at " + where + ".");
    } else {
      check.detail = where + " names no I/O DLL under [chuniio] (no path, path32 or path64): the game does not load "
                             "lumenport";
      explain_no_dll(facts, notes, advice, near_miss);
      if (advice.empty()) {
        advice.push_back(std::string("Add the line path=") + DLL_32 + " under [chuniio] in segatools.ini (a host "
                         "that loads a 32-bit and a 64-bit DLL reads path32=" + DLL_32 + " and path64=" + DLL_64 +
                         " instead).");
      }
    }
    for (const std::string& note : notes) check.detail += "; " + note;
  } else {
    bool has32 = false, has64 = false;
    std::string values;
    for (const KeyFinding& found : findings) {
      outcome = std::max(outcome, found.outcome);
      values += (values.empty() ? "" : "; ") + found.detail;
      has32 = has32 || std::strcmp(found.key, "path32") == 0;
      has64 = has64 || std::strcmp(found.key, "path64") == 0;
      if (!found.advice.empty()) advice.push_back(found.advice);
    }
    if (has32 != has64) {
      // A host that reads these two loads a DLL into each of its processes.
      const char* missing = has32 ? "path64" : "path32";
      outcome = std::max(outcome, Outcome::Warning);
      values += std::string("; ") + missing + " is not set: a host that reads path32 and path64 needs both";
      advice.push_back(std::string("Add the line ") + missing + "=" + (has32 ? DLL_64 : DLL_32) +
                       " under [chuniio] in segatools.ini.");
    }
    std::vector<std::string> after;
    if (facts) explain_unknown_keys(*facts, after, advice);
    for (const std::string& note : notes) check.detail += note + "; ";
    check.detail += values;
    for (const std::string& note : after) check.detail += "; " + note;
  }
  check.outcome = outcome;
  for (const std::string& piece : advice) check.advice += (check.advice.empty() ? "" : " ") + piece;

  check.more_json = [findings, facts, near_miss](JsonWriter& json) {
    json.key("file_found").boolean(true);
    json.key("keys").begin_array();
    for (const KeyFinding& found : findings) {
      json.begin_object();
      json.key("key").string(found.key);
      json.key("value").string(found.value);
      json.key("file").string(found.file);
      json.key("result").string(text_of(found.outcome).name);
      if (found.facts.status == PeStatus::Dll) json.key("bits").integer(found.facts.bits);
      if (found.facts.product_name) json.key("product_name").string(*found.facts.product_name);
      if (found.facts.product_version) json.key("product_version").string(*found.facts.product_version);
      json.end_object();
    }
    json.end_array();
    if (!facts) return;
    // The lines of the [chuniio] sections, the first being the one the host reads.
    json.key("sections").begin_array();
    for (const IniSection& section : facts->sections) json.integer(static_cast<std::int64_t>(section.line));
    json.end_array();
    if (!near_miss.empty()) json.key("near_miss").string(near_miss);
    if (!facts->commented_out.empty()) {
      json.key("commented_out").begin_array();
      for (const CommentedLine& line : facts->commented_out) json.integer(static_cast<std::int64_t>(line.line));
      json.end_array();
    }
  };
  return check;
}

// ---- the shared block ----------------------------------------------------------

// Whether the block exists now; null when there is none, a failed check when
// something stands there that the facility cannot use.
std::optional<Check> block_now(bool& exists) {
  exists = false;
  if (!os::backing_file_identity()) return std::nullopt;
  auto opened = shared_block::SharedInputHandle::open(shared_block::SHARED_INPUT_ID, shared_block::SHARED_INPUT_SIZE);
  if (!opened) {
    const shared_block::SharedInputError& error = opened.error();
    if (error.block_not_found()) return std::nullopt;
    return failed("Shared block", "the block's file " + backing_file_path() + " cannot be used: " + error.display(),
                  os::TEMP_ADVICE);
  }
  exists = true;
  return std::nullopt;
}

// Whether a game holds the block's writer lock now: the lock of the one
// process that writes the block, which the system lets go when that process
// ends. Nothing is made: without the lock's file no game has taken it. Where it
// is free the check holds it for the moment the test takes.
bool writer_lock_held(const std::string& block) {
  std::error_code error;
  if (!std::filesystem::exists(os::path_of(block + shared_block::WRITER_LOCK_SUFFIX), error)) return false;
  auto taken = shared_block::WriterLock::take(shared_block::SHARED_INPUT_ID);
  return !taken && taken.error().lock_held_elsewhere();
}

// Whether a game with lumenport runs, as the Shared block row says it: told by
// the block's writer lock, which only a running game holds.
std::string block_state(const std::string& block, bool exists, bool held) {
  if (exists) {
    return "a block exists now (" + block + ")" +
           (held ? " and a game holds its writer lock: a game with lumenport is running"
                 : ", but no game holds its writer lock: a game with lumenport left it behind");
  }
  return held ? "no block now, but a game holds the block's writer lock: a game with lumenport is running "
                "without its block (starting, or it could not make one)"
              : "no block now (no game with lumenport running)";
}

Check check_shared_block(bool exists, std::optional<Check> refused) {
  const char* name = "Shared block";
  if (refused) return *refused;
  const std::string block = backing_file_path();
  if (block.empty()) return failed(name, "the temporary folder is unknown", os::TEMP_ADVICE);
  const std::filesystem::path facility = os::path_of(block).parent_path();
  const std::filesystem::path temporary = facility.parent_path();
  std::error_code error;
  const bool held = writer_lock_held(block);
  const std::string state = block_state(block, exists, held);
  if (std::filesystem::exists(facility, error) && !std::filesystem::is_directory(facility, error)) {
    return failed(name, state + "; " + os::utf8_of(facility) + " is a file, not a folder",
                  std::string("With no game running, delete the file named lumenport-shmem in ") + os::TEMP_FOLDER +
                      ".");
  }
  // The folder the block's file goes into, or the temporary folder that will hold
  // that folder: a small file written there and removed again shows it can hold one.
  const std::filesystem::path folder = std::filesystem::is_directory(facility, error) ? facility : temporary;
  const std::filesystem::path probe = folder / ("lumenport-check-" + std::to_string(Clock::now().time_since_epoch().count()));
  bool written = false;
  {
    std::ofstream file(probe, std::ios::binary);
    const char bytes[shared_block::SHARED_INPUT_SIZE] = {};
    written = file.write(bytes, sizeof bytes) && file.flush();
  }
  bool removed = std::filesystem::remove(probe, error);
  if (!written || !removed) {
    return failed(name,
                  state + "; the folder " + os::utf8_of(folder) + " cannot hold one (a file could not be written there)",
                  os::TEMP_ADVICE);
  }
  Check check = passed(name, state + "; " + os::utf8_of(folder) + " can hold one");
  check.more_json = [exists, held](JsonWriter& json) {
    json.key("exists").boolean(exists);
    json.key("writer_lock_held").boolean(held);
  };
  return check;
}

// ---- output ----------------------------------------------------------------------

std::string as_text(const std::vector<Check>& checks, bool all_passed) {
  std::string text = title() + ": checking the controller and the setup\n";
  for (const Check& check : checks) {
    text += std::string(text_of(check.outcome).mark) + " " + check.name + ": " + check.detail + "\n";
    for (const std::string& line : check.more) text += "         " + line + "\n";
    if (check.outcome == Outcome::Failed || check.outcome == Outcome::Warning) {
      text += "       what to do: " + check.advice + "\n";
    }
  }
  auto count = [&](Outcome outcome) {
    return std::count_if(checks.begin(), checks.end(), [&](const Check& c) { return c.outcome == outcome; });
  };
  const auto warnings = count(Outcome::Warning);
  const std::string warned = std::to_string(warnings) + (warnings == 1 ? " warning" : " warnings");
  if (all_passed) {
    text += warnings == 0 ? "All checks passed.\n" : "All checks passed (" + warned + ").\n";
  } else {
    auto failures = count(Outcome::Failed);
    text += std::to_string(failures) + (failures == 1 ? " check failed" : " checks failed");
    if (auto not_tried = count(Outcome::Skipped)) text += ", " + std::to_string(not_tried) + " not tried";
    if (warnings != 0) text += ", " + warned;
    text += ".\n";
  }
  return text;
}

std::string as_json(const std::vector<Check>& checks, bool all_passed) {
  JsonWriter json;
  json.begin_object();
  json.key("passed").boolean(all_passed);
  json.key("checks").begin_array();
  for (const Check& check : checks) {
    json.begin_object();
    json.key("name").string(check.name);
    json.key("result").string(text_of(check.outcome).name);
    json.key("detail").string(check.detail);
    json.key("advice").string(check.advice);
    if (check.more_json) check.more_json(json);
    json.end_object();
  }
  json.end_array();
  json.key("warnings").integer(std::count_if(checks.begin(), checks.end(),
                                             [](const Check& c) { return c.outcome == Outcome::Warning; }));
  // Which panel wrote this, on which system.
  json.key("panel").begin_object();
  json.key("version").string(LUMENPORT_VERSION_AND_COMMIT);
  json.key("bits").integer(static_cast<std::int64_t>(sizeof(void*) * 8));
  json.end_object();
  if (std::optional<std::string> windows = os::windows_version()) json.key("windows_version").string(*windows);
  json.end_object();
  return json.text() + "\n";
}

}  // namespace

Result<CheckedController, RowFailure> claim_checked_controller() {
  bool block_exists = false;
  (void)block_now(block_exists);
  Session session;
  auto failed_row = [](const Check& check, bool in_use) {
    return failure(RowFailure{std::string(check.name) + ": " + check.detail, check.advice, in_use});
  };
  const Check usb = check_usb(session);
  if (usb.outcome == Outcome::Failed) return failed_row(usb, false);
  const Check open = check_open(session, block_exists);
  const auto held_elsewhere = [&] {
    const UsbError error = session.step ? session.step->error : session.missed;
    return error == UsbError::Busy || error == UsbError::Access;
  };
  if (open.outcome == Outcome::Failed) return failed_row(open, held_elsewhere());
  const Check configuration = check_configuration(session, block_exists);
  if (configuration.outcome == Outcome::Failed) return failed_row(configuration, held_elsewhere());
  if (!session.link || !session.usb) return failed_row(open, false);
  CheckedController checked{std::move(session.usb), std::move(session.link), *session.device};
  return checked;
}

std::string game_state() {
  bool exists = false;
  (void)block_now(exists);
  const std::string block = backing_file_path();
  return "Shared block: " + block_state(block, exists, !block.empty() && writer_lock_held(block));
}

int run_check(Form form) {
  bool block_exists = false;
  std::optional<Check> block_refused = block_now(block_exists);
  std::vector<Check> checks;
  {
    Session session;
    checks.push_back(check_usb(session));
    checks.push_back(check_open(session, block_exists));
    checks.push_back(check_configuration(session, block_exists));
    checks.push_back(check_reports(session));
    checks.push_back(check_leds(session));
    // The session ends here: interface released, handle closed, libusb left.
  }
  checks.push_back(check_keyboard());
  checks.push_back(check_host_setting());
  checks.push_back(check_shared_block(block_exists, std::move(block_refused)));

  bool all_passed = std::all_of(checks.begin(), checks.end(), [](const Check& c) {
    return c.outcome == Outcome::Passed || c.outcome == Outcome::Warning;
  });
  bool written = os::write_out(form == Form::Json ? as_json(checks, all_passed) : as_text(checks, all_passed));
  return all_passed && written ? 0 : 1;
}

}  // namespace lumenport::panel

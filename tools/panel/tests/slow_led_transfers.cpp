// Preloaded into a panel under test: every bulk transfer to the controller's
// LED endpoint waits LUMENPORT_TEST_LED_DELAY_MS (default 20, the library's
// USB timeout) before it goes to libusb, as a transfer that the controller
// answers late or never (the library's timeout) takes the caller's thread for
// that long. Everything else passes through untouched. Exported by name:
// the build hides symbols by default.
#include <dlfcn.h>
#include <libusb.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

constexpr unsigned char LED_ENDPOINT = 0x03;

using BulkTransfer = int (*)(libusb_device_handle*, unsigned char, unsigned char*, int, int*, unsigned int);

int delay_ms() {
  const char* text = std::getenv("LUMENPORT_TEST_LED_DELAY_MS");
  return text != nullptr && *text != '\0' ? std::atoi(text) : 20;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int libusb_bulk_transfer(libusb_device_handle* handle,
                                                                        unsigned char endpoint, unsigned char* data,
                                                                        int length, int* transferred,
                                                                        unsigned int timeout) {
  static const auto real = reinterpret_cast<BulkTransfer>(dlsym(RTLD_NEXT, "libusb_bulk_transfer"));
  static const int delay = delay_ms();
  if (endpoint == LED_ENDPOINT) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return real(handle, endpoint, data, length, transferred, timeout);
}

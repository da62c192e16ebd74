// The host's interface: the exported C functions of lumenport.dll (and of the
// native liblumenport.so, which exports the same chuni_io_* functions).
#pragma once

#include <cstdint>

#if defined(_WIN32)
#define LUMENPORT_EXPORT extern "C"
#else
#define LUMENPORT_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace lumenport {
using HResult = std::int32_t;
inline constexpr HResult S_OK_RESULT = 0;
inline constexpr HResult E_FAIL_RESULT = static_cast<HResult>(0x80004005u);
inline constexpr std::uint16_t API_VERSION = 0x0102;
inline constexpr std::uint32_t PROCESS_DETACH = 0;
inline constexpr std::uint32_t PROCESS_ATTACH = 1;
// The bits of the host's operator-button byte (chuni_io_jvs_poll's opbtn).
inline constexpr std::uint8_t HOST_TEST_BUTTON = 0x01;
inline constexpr std::uint8_t HOST_SERVICE_BUTTON = 0x02;
}  // namespace lumenport

// Called on the slider thread with the 32 cells (0 or 255), valid during the call.
using chuni_io_slider_callback_t = void (*)(const std::uint8_t* state);

LUMENPORT_EXPORT std::uint16_t chuni_io_get_api_version(void);
LUMENPORT_EXPORT lumenport::HResult chuni_io_jvs_init(void);
LUMENPORT_EXPORT void chuni_io_jvs_poll(std::uint8_t* opbtn, std::uint8_t* beams);
LUMENPORT_EXPORT void chuni_io_jvs_read_coin_counter(std::uint16_t* total);
LUMENPORT_EXPORT lumenport::HResult chuni_io_slider_init(void);
LUMENPORT_EXPORT void chuni_io_slider_start(chuni_io_slider_callback_t callback);
LUMENPORT_EXPORT void chuni_io_slider_stop(void);
LUMENPORT_EXPORT void chuni_io_slider_set_leds(const std::uint8_t* rgb);
LUMENPORT_EXPORT lumenport::HResult chuni_io_led_init(void);
LUMENPORT_EXPORT void chuni_io_led_set_colors(std::uint8_t board, const std::uint8_t* rgb);

#if defined(_WIN32)
extern "C" int __stdcall DllMain(void* module, std::uint32_t reason, void* reserved);
#endif

namespace lumenport {
// What the module does when it attaches to a process (DllMain's
// DLL_PROCESS_ATTACH; a load-time constructor in the native build).
void on_process_attach();
// What it does when it detaches (DLL_PROCESS_DETACH; a destructor natively):
// writes out the log lines still queued. `process_ending`: the process is ending
// and its other threads are gone (DllMain's reserved argument is not null).
void on_process_detach(bool process_ending);
}  // namespace lumenport

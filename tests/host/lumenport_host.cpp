// A stand-in for the game's host: loads the library (lumenport.dll with
// LoadLibrary, liblumenport.so with dlopen), finds every export, calls them with
// the C calling convention and prints what a host sees.
//
//   lumenport_host [--check] [--inits N] LIBRARY
//
// With --check it also fails (exit 1) when an answer is not what a host expects
// of a machine without the controller. With --inits N it only calls
// chuni_io_jvs_init N times and returns from main at once: every record the
// library queued must still come out as the process ends.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace {

// One line of ours on standard output, with a single write: the library writes
// its lines from a thread of its own, whole, and they must fall between ours,
// never inside one (an unbuffered printf may write a line in pieces).
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void say(const char* format, ...) {
  char line[512];
  std::va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  if (length <= 0) return;
  const std::size_t size = static_cast<std::size_t>(length) < sizeof line ? static_cast<std::size_t>(length)
                                                                            : sizeof line - 1;
#if defined(_WIN32)
  DWORD written = 0;
  (void)WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(size), &written, nullptr);
#else
  (void)!write(1, line, size);
#endif
}

using GetApiVersion = std::uint16_t (*)();
using HResultCall = std::int32_t (*)();
using JvsPoll = void (*)(std::uint8_t*, std::uint8_t*);
using CoinCounter = void (*)(std::uint16_t*);
using SliderCallback = void (*)(const std::uint8_t*);
using SliderStart = void (*)(SliderCallback);
using VoidCall = void (*)();
using SetLeds = void (*)(const std::uint8_t*);
using SetColors = void (*)(std::uint8_t, const std::uint8_t*);
#if defined(_WIN32)
using DllMainCall = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);
#endif

void* library = nullptr;
int missing = 0;

void* find(const char* name) {
#if defined(_WIN32)
  void* symbol = reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
#else
  void* symbol = dlsym(library, name);
#endif
  if (symbol == nullptr) {
    say("missing export: %s\n", name);
    ++missing;
  }
  return symbol;
}

template <class F>
F function(const char* name) {
  return reinterpret_cast<F>(find(name));
}

void ignore_cells(const std::uint8_t*) {}

}  // namespace

int main(int argc, char** argv) {
  bool check = false;
  long inits = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--check") == 0) {
      check = true;
    } else if (std::strcmp(argv[i], "--inits") == 0 && i + 2 < argc) {
      inits = std::strtol(argv[++i], nullptr, 10);
    }
  }
  const char* path = argv[argc - 1];
  if (argc < 2) {
    std::fprintf(stderr, "usage: lumenport_host [--check] [--inits N] LIBRARY\n");
    return 2;
  }
#if defined(_WIN32)
  library = LoadLibraryA(path);
#else
  library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
  if (library == nullptr) {
    say("cannot load %s\n", path);
    return 1;
  }

  auto get_api_version = function<GetApiVersion>("chuni_io_get_api_version");
  auto jvs_init = function<HResultCall>("chuni_io_jvs_init");
  auto jvs_poll = function<JvsPoll>("chuni_io_jvs_poll");
  auto read_coin_counter = function<CoinCounter>("chuni_io_jvs_read_coin_counter");
  auto slider_init = function<HResultCall>("chuni_io_slider_init");
  auto slider_start = function<SliderStart>("chuni_io_slider_start");
  auto slider_stop = function<VoidCall>("chuni_io_slider_stop");
  auto slider_set_leds = function<SetLeds>("chuni_io_slider_set_leds");
  auto led_init = function<HResultCall>("chuni_io_led_init");
  auto led_set_colors = function<SetColors>("chuni_io_led_set_colors");
#if defined(_WIN32)
  auto dll_main = function<DllMainCall>("DllMain");
#endif
  if (missing != 0) return 1;

  if (inits > 0) {
    for (long i = 0; i < inits; ++i) (void)jvs_init();
    return 0;
  }

  bool as_expected = true;
  auto expect = [&](bool condition) { as_expected = as_expected && condition; };

  std::uint16_t version = get_api_version();
  say("chuni_io_get_api_version: 0x%04x\n", version);
  expect(version == 0x0102);
  std::int32_t slider = slider_init();
  say("chuni_io_slider_init: 0x%08lx\n", static_cast<unsigned long>(slider));
  expect(slider == 0);
#if defined(_WIN32)
  // LoadLibrary has called DllMain for the process already. Here it is called
  // by hand with every reason a loader passes, in a loader's order; each call
  // must return TRUE and leave the library working (detaching does nothing).
  static const struct {
    DWORD reason;
    const char* name;
  } reasons[] = {{DLL_PROCESS_ATTACH, "DLL_PROCESS_ATTACH"},
                 {DLL_THREAD_ATTACH, "DLL_THREAD_ATTACH"},
                 {DLL_THREAD_DETACH, "DLL_THREAD_DETACH"},
                 {DLL_PROCESS_DETACH, "DLL_PROCESS_DETACH"}};
  for (const auto& call : reasons) {
    BOOL result = dll_main(static_cast<HINSTANCE>(library), call.reason, nullptr);
    say("DllMain(%s), called by hand: %s\n", call.name, result == TRUE ? "TRUE" : "FALSE");
    expect(result == TRUE);
  }
#endif
  std::int32_t init = jvs_init();
  say("chuni_io_jvs_init: 0x%08lx\n", static_cast<unsigned long>(init));
  expect(init == static_cast<std::int32_t>(0x80004005u));

  // Without a published block these leave the host's values alone.
  std::uint8_t buttons = 0xA5, sensors = 0x5A;
  std::uint16_t coins = 0xBEEF;
  jvs_poll(&buttons, &sensors);
  read_coin_counter(&coins);
  say("chuni_io_jvs_poll: buttons 0x%02x sensors 0x%02x (untouched)\n", buttons, sensors);
  say("chuni_io_jvs_read_coin_counter: 0x%04x (untouched)\n", coins);
  expect(buttons == 0xA5 && sensors == 0x5A && coins == 0xBEEF);

  std::int32_t leds = led_init();
  say("chuni_io_led_init: 0x%08lx\n", static_cast<unsigned long>(leds));
  expect(leds == 0);
  std::uint8_t colours[183] = {};
  slider_set_leds(colours);
  led_set_colors(0, colours);
  led_set_colors(1, colours);
  slider_start(ignore_cells);
  slider_stop();
  say("slider start/stop and LED updates returned\n");

  if (check && !as_expected) {
    say("unexpected answers\n");
    return 1;
  }
  return 0;
}

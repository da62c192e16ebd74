// A host for the planted-DLL test (planted_dll_test.sh): loads the library,
// starts and stops the slider (the library's first use of the timer
// resolution), and prints the path of the winmm.dll the process then has, or
// "none". With --by-name it loads winmm.dll by its bare name instead, as a
// program that imports it does: the search order that finds a planted one.
//
//   planted_dll_host LIBRARY
//   planted_dll_host --by-name
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

using SliderCallback = void (*)(const unsigned char*);
using SliderStart = void (*)(SliderCallback);
using SliderStop = void (*)();

void ignore_cells(const unsigned char*) {}

void print_winmm() {
  HMODULE winmm = GetModuleHandleW(L"winmm.dll");
  char path[MAX_PATH] = "none";
  if (winmm != nullptr && GetModuleFileNameA(winmm, path, MAX_PATH) == 0) std::strcpy(path, "unknown");
  std::printf("winmm.dll: %s\n", path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: planted_dll_host LIBRARY | --by-name\n");
    return 2;
  }
  if (std::strcmp(argv[1], "--by-name") == 0) {
    (void)LoadLibraryW(L"winmm.dll");
    print_winmm();
    return 0;
  }
  HMODULE library = LoadLibraryA(argv[1]);
  if (library == nullptr) {
    std::printf("cannot load %s\n", argv[1]);
    return 1;
  }
  // Through void*: FARPROC's own type differs from the exports'.
  auto start = reinterpret_cast<SliderStart>(reinterpret_cast<void*>(GetProcAddress(library, "chuni_io_slider_start")));
  auto stop = reinterpret_cast<SliderStop>(reinterpret_cast<void*>(GetProcAddress(library, "chuni_io_slider_stop")));
  if (start == nullptr || stop == nullptr) {
    std::printf("%s lacks the slider's exports\n", argv[1]);
    return 1;
  }
  start(ignore_cells);
  Sleep(20);
  stop();
  print_winmm();
  return 0;
}

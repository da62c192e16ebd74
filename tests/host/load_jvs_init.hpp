// Loads the library as a host does (LoadLibrary, dlopen) and finds its
// chuni_io_jvs_init; null when either fails. The library stays loaded.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

using HResultCall = std::int32_t (*)();

inline HResultCall load_jvs_init(const char* path) {
#if defined(_WIN32)
  HMODULE library = LoadLibraryA(path);
  // Through void*: FARPROC's own type differs from the export's (on x64 it returns
  // a 64-bit INT_PTR), and a direct cast between the two is a warning.
  return library ? reinterpret_cast<HResultCall>(reinterpret_cast<void*>(GetProcAddress(library, "chuni_io_jvs_init")))
                 : nullptr;
#else
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  return library ? reinterpret_cast<HResultCall>(dlsym(library, "chuni_io_jvs_init")) : nullptr;
#endif
}

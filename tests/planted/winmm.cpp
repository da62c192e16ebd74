// A winmm.dll of the tests' own, planted beside a program as a mod loader's
// proxy (or something worse) would be: when any process loads it, it leaves a
// file "planted-winmm-loaded" beside it. It exports the two timer
// functions the library uses, undecorated, doing nothing, so that a program
// bound to it would also run.
// Without mmsystem.h, which declares the two functions as imports.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cwchar>

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  // The folder from the module's path, whatever letter case the loader gave its name.
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return TRUE;
  wchar_t* name = std::wcsrchr(path, L'\\');
  constexpr wchar_t marker_name[] = L"planted-winmm-loaded";
  if (name == nullptr || (name + 1 - path) + sizeof marker_name / sizeof marker_name[0] > MAX_PATH) return TRUE;
  std::wcscpy(name + 1, marker_name);
  HANDLE marker = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
  return TRUE;
}

extern "C" __declspec(dllexport) UINT WINAPI timeBeginPeriod(UINT) { return 0; }
extern "C" __declspec(dllexport) UINT WINAPI timeEndPeriod(UINT) { return 0; }

// What a Windows user's machine makes of the release files, for the release
// tests to compare (one "name=value" line each):
//
//   release_probe version FILE        the version resource, read the way the
//                                     file properties page reads it
//                                     (GetFileVersionInfo / VerQueryValue);
//                                     exit 1 without a resource or string table
//   release_probe ini FILE SECTION KEY...
//                                     each key as GetPrivateProfileInt reads it,
//                                     as the library reads segatools.ini; a
//                                     missing key prints "KEY=missing"
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const char* const STRING_NAMES[] = {"FileVersion", "ProductVersion", "ProductName", "FileDescription",
                                    "OriginalFilename", "LegalCopyright", "CompanyName", "InternalName"};

void print_quad(const char* name, DWORD high, DWORD low) {
  std::printf("%s=%lu.%lu.%lu.%lu\n", name, static_cast<unsigned long>(HIWORD(high)),
              static_cast<unsigned long>(LOWORD(high)), static_cast<unsigned long>(HIWORD(low)),
              static_cast<unsigned long>(LOWORD(low)));
}

int print_ini_keys(const char* file, const char* section, char** keys, int count) {
  for (int i = 0; i < count; ++i) {
    // Two different defaults tell a key that is present from one that is not.
    UINT first = GetPrivateProfileIntA(section, keys[i], 0, file);
    UINT second = GetPrivateProfileIntA(section, keys[i], 1, file);
    if (first != second) {
      std::printf("%s=missing\n", keys[i]);
    } else {
      std::printf("%s=%u\n", keys[i], first);
    }
  }
  return 0;
}

int print_version_resource(const char* file) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(file, &ignored);
  if (size == 0) {
    std::printf("no version resource (error %lu)\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  std::vector<char> data(size);
  if (!GetFileVersionInfoA(file, 0, size, data.data())) {
    std::printf("GetFileVersionInfo failed (error %lu)\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&fixed), &length) || length < sizeof *fixed ||
      fixed->dwSignature != VS_FFI_SIGNATURE) {
    std::printf("no fixed file info\n");
    return 1;
  }
  print_quad("fixed.FileVersion", fixed->dwFileVersionMS, fixed->dwFileVersionLS);
  print_quad("fixed.ProductVersion", fixed->dwProductVersionMS, fixed->dwProductVersionLS);
  std::printf("fixed.FileType=%s\n", fixed->dwFileType == VFT_DLL   ? "dll"
                                     : fixed->dwFileType == VFT_APP ? "app"
                                                                    : "other");

  struct Translation {
    WORD language;
    WORD code_page;
  };
  Translation* translations = nullptr;
  if (!VerQueryValueA(data.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations), &length) ||
      length < sizeof *translations) {
    std::printf("no translation table\n");
    return 1;
  }
  std::printf("Translation=%04x%04x\n", translations->language, translations->code_page);

  int found = 0;
  for (const char* name : STRING_NAMES) {
    char query[96];
    std::snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\%s", translations->language,
                  translations->code_page, name);
    char* value = nullptr;
    if (VerQueryValueA(data.data(), query, reinterpret_cast<void**>(&value), &length) && value != nullptr) {
      std::printf("%s=%s\n", name, value);
      ++found;
    }
  }
  return found == 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "version") == 0) return print_version_resource(argv[2]);
  if (argc >= 5 && std::strcmp(argv[1], "ini") == 0) return print_ini_keys(argv[2], argv[3], argv + 4, argc - 4);
  std::fprintf(stderr, "usage: release_probe version FILE | release_probe ini FILE SECTION KEY...\n");
  return 2;
}

// A host whose standard output or standard error is a pipe that is full and that
// nobody reads, as under a launcher that captures the game's output and has
// stopped reading it. It loads the library (LoadLibrary, dlopen), calls
// chuni_io_jvs_init, which logs a line on a machine without the controller, and
// ends the process (ExitProcess, exit). Loading and the end must both come,
// whatever the library still has to write.
//
//   blocked_output_host [--block out|err] [--exit-after MS] LIBRARY
//
// --block replaces that stream by a pipe of the host's own, filled before the
// library loads; without it the streams stay as given (a caller that blocks one
// itself). --exit-after ends the process MS milliseconds after chuni_io_jvs_init
// returned (default 0: at once). The host reports its steps on the other stream
// when it blocks one, and says nothing otherwise. Exits 0 once it got to its end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "load_jvs_init.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

enum class Stream { None, Out, Err };
Stream blocked = Stream::None;

// One whole line on the stream that is not blocked.
void say(const std::string& text) {
  const std::string line = text + "\n";
#if defined(_WIN32)
  if (blocked == Stream::None) return;
  DWORD written = 0;
  (void)WriteFile(GetStdHandle(blocked == Stream::Out ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE), line.data(),
                  static_cast<DWORD>(line.size()), &written, nullptr);
#else
  if (blocked == Stream::None) return;
  (void)!write(blocked == Stream::Out ? 2 : 1, line.data(), line.size());
#endif
}

// Replaces the stream by the write end of a new pipe that holds as much as it
// takes; its read end stays open and unread, so that writes wait rather than fail.
bool block_stream(Stream stream) {
#if defined(_WIN32)
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, nullptr, 4096)) return false;
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  if (!SetNamedPipeHandleState(write_end, &mode, nullptr, nullptr)) return false;
  static const char filler[256] = {};
  for (DWORD size = sizeof filler; size > 0; size /= 2) {
    DWORD written = 0;
    while (WriteFile(write_end, filler, size, &written, nullptr) && written > 0) {
    }
  }
  mode = PIPE_READMODE_BYTE | PIPE_WAIT;
  if (!SetNamedPipeHandleState(write_end, &mode, nullptr, nullptr)) return false;
  return SetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, write_end) != 0;
#else
  int ends[2];
  if (::pipe(ends) != 0) return false;
  (void)::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  const int flags = ::fcntl(ends[1], F_GETFL);
  if (flags < 0 || ::fcntl(ends[1], F_SETFL, flags | O_NONBLOCK) != 0) return false;
  static const char filler[256] = {};
  for (std::size_t size = sizeof filler; size > 0; size /= 2) {
    while (::write(ends[1], filler, size) > 0) {
    }
  }
  if (::fcntl(ends[1], F_SETFL, flags) != 0) return false;
  return ::dup2(ends[1], stream == Stream::Out ? 1 : 2) >= 0;
#endif
}

[[noreturn]] void end_process(int status) {
#if defined(_WIN32)
  ExitProcess(static_cast<UINT>(status));
#else
  std::exit(status);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  long exit_after_ms = 0;
  for (int i = 1; i + 2 < argc; i += 2) {
    if (std::strcmp(argv[i], "--block") == 0 && std::strcmp(argv[i + 1], "out") == 0) {
      blocked = Stream::Out;
    } else if (std::strcmp(argv[i], "--block") == 0 && std::strcmp(argv[i + 1], "err") == 0) {
      blocked = Stream::Err;
    } else if (std::strcmp(argv[i], "--exit-after") == 0) {
      exit_after_ms = std::strtol(argv[i + 1], nullptr, 10);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (argc < 2 || argc % 2 != 0) {
    std::fprintf(stderr, "usage: blocked_output_host [--block out|err] [--exit-after MS] LIBRARY\n");
    return 2;
  }
  const char* path = argv[argc - 1];
  if (blocked != Stream::None && !block_stream(blocked)) {
    say("cannot block the stream");
    return 1;
  }

  say("loading the library");
  const HResultCall jvs_init = load_jvs_init(path);
  if (jvs_init == nullptr) {
    say(std::string("cannot load ") + path + " or find chuni_io_jvs_init");
    return 1;
  }
  say("loaded; calling chuni_io_jvs_init");
  (void)jvs_init();
  say("ending the process " + std::to_string(exit_after_ms) + " ms after chuni_io_jvs_init returned");
#if defined(_WIN32)
  if (exit_after_ms > 0) Sleep(static_cast<DWORD>(exit_after_ms));
#else
  if (exit_after_ms > 0) usleep(static_cast<useconds_t>(exit_after_ms) * 1000);
#endif
  end_process(0);
}

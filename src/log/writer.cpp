#include "log/writer.hpp"

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace lumenport::log {

namespace {

// Standard output's line buffer, shared by every writer in the process. Allocated
// once and never freed, so that a record written while the process exits does not
// meet a destroyed buffer.
struct StandardOutput {
  platform::Lock lock;
  std::string pending;  // never holds a line feed once a write has returned
};

StandardOutput& standard_output() {
  static StandardOutput* const instance = new StandardOutput;
  return *instance;
}

// Writes out the whole buffer; what could not be written stays buffered.
bool flush_pending(StandardOutput& out, platform::Wait wait = platform::Wait::AsNeeded) {
  std::size_t done = 0;
  bool ok = true;
  while (done < out.pending.size()) {
    std::int64_t taken =
        platform::write_standard_output(out.pending.data() + done, out.pending.size() - done, wait);
    if (taken <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(taken);
  }
  out.pending.erase(0, done);
  return ok;
}

}  // namespace

std::int64_t LogWriter::write(const char* bytes, std::size_t size) {
  to_debugger(bytes, size);
  return to_standard_output(bytes, size);
}

void LogWriter::to_debugger(const char* bytes, std::size_t size) {
  // Bytes with a zero in them would arrive cut short.
  if (std::memchr(bytes, 0, size) == nullptr) {
    std::string terminated(bytes, size);
    platform::debug_output(terminated.c_str());
  }
}

std::int64_t LogWriter::to_standard_output(const char* bytes, std::size_t size, platform::Wait wait) {
  StandardOutput& out = standard_output();
  std::lock_guard<platform::Lock> guard(out.lock);
  std::string_view text(bytes, size);
  std::size_t last_feed = text.rfind('\n');
  if (last_feed == std::string_view::npos) {
    out.pending.append(bytes, size);
    return static_cast<std::int64_t>(size);
  }
  if (!flush_pending(out, wait)) return -1;
  std::size_t lines = last_feed + 1;
  std::int64_t taken = platform::write_standard_output(bytes, lines, wait);
  if (taken < 0) return -1;
  if (static_cast<std::size_t>(taken) < lines) return taken;
  out.pending.append(bytes + lines, size - lines);
  return static_cast<std::int64_t>(size);
}

bool LogWriter::flush() {
  StandardOutput& out = standard_output();
  std::lock_guard<platform::Lock> guard(out.lock);
  return flush_pending(out);
}

bool LogWriter::write_all(const char* bytes, std::size_t size) {
  while (size > 0) {
    std::int64_t taken = write(bytes, size);
    if (taken <= 0) return false;
    bytes += taken;
    size -= static_cast<std::size_t>(taken);
  }
  return true;
}

bool LogWriter::standard_output_free() {
  StandardOutput& out = standard_output();
  if (!out.lock.try_lock()) return false;
  out.lock.unlock();
  return true;
}

}  // namespace lumenport::log

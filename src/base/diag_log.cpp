/*
 * Keeps one log path, set once for the process, and appends timestamped lines to the file at that
 * path. set_log_path stores the path under call_once, then raises an atomic flag with release
 * order. Readers load the flag with acquire order before they touch the path. diag_log hands the
 * path and the current time to append_log_line, which builds the line with format_log_line.
 */
#include "base/diag_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

namespace tervo {
namespace {

// Set once, then read without a lock: the once_flag publishes the value to every reader.
std::once_flag g_log_path_once;
std::optional<std::filesystem::path> g_log_path;
std::atomic<bool> g_log_path_set{false};

}  // namespace

bool set_log_path(std::filesystem::path path) {
  bool set_here = false;
  std::call_once(g_log_path_once, [&] {
    g_log_path = std::move(path);
    g_log_path_set.store(true, std::memory_order_release);
    set_here = true;
  });
  return set_here;
}

std::optional<std::filesystem::path> log_path() {
  if (!g_log_path_set.load(std::memory_order_acquire)) return std::nullopt;
  return g_log_path;
}

std::string format_log_line(std::string_view text, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  double seconds = 0.0;
  // Times at or before the epoch print as 0.000. Whole seconds and the nanosecond remainder are
  // converted separately: 1'700'000'000'250'000'000 ns gives 1700000000 + 0.25, written as
  // "1700000000.250 ".
  if (since_epoch > 0) {
    seconds = static_cast<double>(since_epoch / 1'000'000'000) +
              static_cast<double>(since_epoch % 1'000'000'000) / 1e9;
  }
  std::string line = fmt::format("{:.3f} ", seconds);
  line.append(text);
  line.push_back('\n');
  return line;
}

void append_log_line(const std::filesystem::path& file, std::string_view text,
                     std::chrono::system_clock::time_point now) noexcept {
  try {
    struct stat st {};
    // A missing file fails stat and is left alone. A file over kLogSizeLimit is removed, so the
    // open below starts it afresh.
    if (::stat(file.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kLogSizeLimit) {
      ::unlink(file.c_str());
    }

    const std::string line = format_log_line(text, now);

    int fd;
    do {
      fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;

    // One write per line: with O_APPEND, lines of concurrent writers land whole.
    std::string_view rest = line;
    // A short write continues with the rest of the line. An error or a zero-byte write stops the
    // loop, leaving any part already written.
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
  } catch (...) {
    // Only allocation can throw here; the line is dropped.
  }
}

void diag_log(std::string_view text) noexcept {
  if (!g_log_path_set.load(std::memory_order_acquire)) return;
  append_log_line(*g_log_path, text, std::chrono::system_clock::now());
}

std::string format_frame_stats(const FrameStats& stats) {
  // avg_ms is clamped to at least 1 ms, so an average of zero gives 1000 fps instead of dividing
  // by zero; an average of 20 ms gives 50 fps.
  const double fps = 1000.0 / std::max(stats.avg_ms, 1.0);
  return fmt::format("frames {}: avg {:.1f} ms ({:.0f} fps), p95 {:.1f} ms, {} over 25 ms; mic levels {:.0f}/s",
                     stats.frames, stats.avg_ms, fps, stats.p95_ms, stats.slow, stats.level_hz);
}

}  // namespace tervo

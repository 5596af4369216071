#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tervo {

// The diagnostic log "diag.log": one line per entry, "<unix seconds with three decimals> <text>".
// Best effort: every failure drops the line silently, and nothing is written before the
// path is set.

inline constexpr std::uintmax_t kLogSizeLimit = 262'144;

// Sets the process-wide log path if it is unset; a later call changes nothing. Answers
// whether this call set it.
bool set_log_path(std::filesystem::path path);
std::optional<std::filesystem::path> log_path();

// Appends one line to the log at the set path. Callable from any thread at any time.
void diag_log(std::string_view text) noexcept;

template <class... Args>
void diag_logf(fmt::format_string<Args...> format, Args&&... args) noexcept {
  try {
    diag_log(fmt::format(format, std::forward<Args>(args)...));
  } catch (...) {
    // Formatting can only fail on memory exhaustion; the line is dropped like any other.
  }
}

// The steps of diag_log on an explicit file and clock, so they can be exercised without the
// process-wide path.
void append_log_line(const std::filesystem::path& file, std::string_view text,
                     std::chrono::system_clock::time_point now) noexcept;
std::string format_log_line(std::string_view text, std::chrono::system_clock::time_point now);

// The line that the command log_frames writes for the widget's frame statistics.
struct FrameStats {
  std::uint32_t frames = 0;
  double avg_ms = 0;
  double p95_ms = 0;
  std::uint32_t slow = 0;
  double level_hz = 0;
};
std::string format_frame_stats(const FrameStats& stats);

}  // namespace tervo

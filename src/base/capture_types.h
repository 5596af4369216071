#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/channel.h"

namespace tervo {

// A message into a streaming session.
struct LiveAudio {
  std::vector<std::uint8_t> frame;  // 1,280 bytes: 640 little-endian 16-bit samples at 16 kHz
};
struct LiveFinish {};
struct LiveCancel {};
// The capture failed under the session (the microphone went away): abandon it like a Cancel,
// but end with this reason, so the widget can tell the user.
struct LiveFailure {
  std::string reason;
};
using LiveInput = std::variant<LiveAudio, LiveFinish, LiveCancel, LiveFailure>;

// A running microphone capture. Releasing it stops the microphone thread and waits for it.
struct CaptureHandle {
  std::optional<Sender<std::monostate>> stop_tx;
  std::optional<std::thread> thread;

  CaptureHandle() = default;
  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&& other) noexcept;
  ~CaptureHandle();
};

// Stops and joins the capture: the stop sender is released first, then the thread joined.
// A failure of the join itself is fatal.
void stop_capture_handle(CaptureHandle& handle) noexcept;

}  // namespace tervo

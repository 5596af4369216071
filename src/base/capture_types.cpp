/*
 * Stops a microphone capture by releasing its stop sender, which closes that channel when it is
 * the last sender, then joining the thread. Move assignment and destruction both go through it, so
 * replacing a handle first ends the capture it held.
 */
#include "base/capture_types.h"

#include <string>
#include <system_error>

#include "base/fatal.h"

namespace tervo {

void stop_capture_handle(CaptureHandle& handle) noexcept {
  handle.stop_tx.reset();
  // The thread is moved out first, so the handle is already empty whatever the join does.
  if (auto thread = std::move(handle.thread); thread && thread->joinable()) {
    try {
      thread->join();
    } catch (const std::system_error& e) {
      fatal(std::string("failed to join the microphone thread: ") + e.what());
    }
  }
  handle.thread.reset();
}

CaptureHandle& CaptureHandle::operator=(CaptureHandle&& other) noexcept {
  if (this != &other) {
    stop_capture_handle(*this);
    stop_tx = std::move(other.stop_tx);
    thread = std::move(other.thread);
  }
  return *this;
}

CaptureHandle::~CaptureHandle() { stop_capture_handle(*this); }

}  // namespace tervo

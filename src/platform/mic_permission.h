#pragma once

#include <functional>
#include <optional>

namespace tervo {

// The system's microphone authorisation.
class MicrophonePermission {
 public:
  virtual ~MicrophonePermission() = default;
  // 0 not determined, 1 restricted, 2 denied, 3 authorised; none when the system has no
  // audio media type to ask about.
  virtual std::optional<int> authorization_status() = 0;
  // Asks the user; the completion runs later, on a thread of the system's choosing.
  virtual void request_access(std::function<void(bool granted)> completion) = 0;
};

}  // namespace tervo

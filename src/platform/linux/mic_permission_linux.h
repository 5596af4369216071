#pragma once

#include "platform/mic_permission.h"

namespace tervo {

// Linux asks no per-application permission for the microphone: it is always authorised, and
// a request completes at once with granted.
class LinuxMicrophonePermission : public MicrophonePermission {
 public:
  std::optional<int> authorization_status() override;
  void request_access(std::function<void(bool granted)> completion) override;
};

}  // namespace tervo

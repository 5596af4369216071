/*
 * Answers a fixed status and grants each request at once.
 */
#include "platform/linux/mic_permission_linux.h"

namespace tervo {

std::optional<int> LinuxMicrophonePermission::authorization_status() { return 3; }

void LinuxMicrophonePermission::request_access(std::function<void(bool granted)> completion) {
  // An empty completion is skipped.
  if (completion) completion(true);
}

}  // namespace tervo

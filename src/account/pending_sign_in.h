#pragma once

#include <chrono>
#include <string>

namespace tervo {

// A browser sign-in in progress.
struct PendingSignIn {
  std::string verifier;  // base64url of 32 random bytes; sent only to the service
  std::string state;     // base64url of 16 random bytes; sent to the browser and expected back
  // Monotonic and not advancing during suspend, so a sleeping laptop does not age the link.
  std::chrono::steady_clock::time_point started_at;
  bool signup = false;
};

}  // namespace tervo

#pragma once

#include <atomic>

#include "platform/typing_permission.h"

namespace tervo {

// Typing into other applications is allowed when the X display offers the XTest extension,
// which synthesises the keystrokes. Linux has no prompt to show, so both questions get the
// same answer. A display's extensions are fixed for its life: the first answer from a display
// that could be reached is kept, and until then each question asks afresh, over a connection
// of its own. Any thread.
class XTestTypingPermission : public TypingPermission {
 public:
  bool is_trusted() override;
  bool is_trusted_with_prompt() override;

 private:
  enum class Known { No, Offered, NotOffered };
  std::atomic<Known> known_{Known::No};
};

}  // namespace tervo

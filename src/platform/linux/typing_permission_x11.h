#pragma once

#include "platform/typing_permission.h"

namespace tervo {

// Typing into other applications is allowed when the X display offers the XTest extension,
// which synthesises the keystrokes. Linux has no prompt to show, so both questions get the
// same answer. Each answer asks the display afresh, over a connection of its own, from any
// thread.
class XTestTypingPermission : public TypingPermission {
 public:
  bool is_trusted() override;
  bool is_trusted_with_prompt() override;
};

}  // namespace tervo

#pragma once

namespace tervo {

// Whether this application may synthesise keystrokes into other applications.
class TypingPermission {
 public:
  virtual ~TypingPermission() = default;
  virtual bool is_trusted() = 0;
  // The same question, showing the system's prompt when the answer is no (where there is one).
  virtual bool is_trusted_with_prompt() = 0;
};

}  // namespace tervo

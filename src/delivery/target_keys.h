#pragma once

// The keys that differ between kinds of application: terminals take Ctrl+V as a control
// character and delete one code point per Backspace, so they get their own paste shortcut and
// erase code point by code point. Terminals are recognised by the class of their window.

#include <optional>
#include <string_view>

namespace tervo {

enum class PasteKeys {
  CommandV,       // Ctrl+V, the clipboard
  CommandShiftV,  // Ctrl+Shift+V, the clipboard (most terminals)
  ShiftHelp,      // Shift+Insert, the selection (terminals that paste the clipboard with no key)
};

struct TargetKeys {
  PasteKeys paste = PasteKeys::CommandV;
  // Backspace deletes one code point even inside a cluster, and the arrow keys are no cursor
  // keys but escape sequences for the program inside.
  bool erases_code_points = false;

  bool operator==(const TargetKeys&) const = default;
};

// The keys for an application by its window class (compared without case); an application
// that is not known gets the ones of graphical text fields.
TargetKeys target_keys(std::optional<std::string_view> window_class);

}  // namespace tervo

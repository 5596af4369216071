#pragma once

// System-wide keyboard shortcuts. Presses and releases of registered shortcuts reach the
// application through ShellHooks::on_shortcut on the main thread.

#include <expected>
#include <string>

#include "lib/shortcut.h"

namespace tervo {

enum class ShortcutState { Pressed, Released };

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Fails with a text when the system refuses (another client holds the combination).
  virtual std::expected<void, std::string> register_shortcut(const ParsedShortcut& shortcut) = 0;
  virtual std::expected<void, std::string> unregister_shortcut(const ParsedShortcut& shortcut) = 0;
  // Whether this application holds a registration of exactly this shortcut.
  virtual bool is_registered(const ParsedShortcut& shortcut) = 0;
};

}  // namespace tervo

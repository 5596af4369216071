#pragma once

// System-wide keyboard shortcuts. Presses and releases of registered shortcuts reach the
// application through ShellHooks::on_shortcut on the main thread.

#include <expected>
#include <string>

#include "shortcut/shortcut.h"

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
  // Suspended, the system lets go of every registered shortcut, so that its presses reach the
  // focused window as ordinary keys; the registrations stay and keep their answers, and one
  // made meanwhile still fails when another client holds the shortcut. Resuming takes them
  // all again; the error names those that could not be taken, which are no longer
  // registered. Nothing happens when the state does not change.
  virtual std::expected<void, std::string> set_suspended(bool suspended) = 0;
};

}  // namespace tervo

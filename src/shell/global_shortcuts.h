#pragma once

// System-wide keyboard shortcuts and what the keyboard layout prints on the keys. Presses and
// releases of registered shortcuts reach the application through ShellHooks::on_shortcut on
// the main thread, presses meant for the shortcut recorder through on_recorded_shortcut, and
// changes of the keyboard through on_keyboard_changed.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "shortcut/shortcut.h"

namespace tervo {

enum class ShortcutState { Pressed, Released };

// What the current keyboard layout prints on a writing key (see key_writes), e.g. "Z" for
// KeyY on a German keyboard.
struct KeyLabel {
  std::uint8_t key = 0;
  std::string text;
  friend bool operator==(const KeyLabel&, const KeyLabel&) = default;
};

// The keyboard's layout, or its active group, changed. Registrations follow the keys to their
// new places; those that could no longer be held are in `lost` (registered no more), and
// `error` says why. `labels` is what key_labels answers now. `modifiers_changed`: the
// combinations of modifiers the keyboard makes changed (a layout switch put on or taken off
// them), so a shortcut refused for its modifiers may now be possible.
struct KeyboardChange {
  std::vector<ParsedShortcut> lost;
  std::string error;
  std::vector<KeyLabel> labels;
  bool modifiers_changed = false;
};

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // A shortcut names physical keys: it stays on the same keys whatever the layout prints on
  // them. Fails with a text when the system refuses (another client holds the combination,
  // or the keyboard has no such key).
  virtual std::expected<void, std::string> register_shortcut(const ParsedShortcut& shortcut) = 0;
  virtual std::expected<void, std::string> unregister_shortcut(const ParsedShortcut& shortcut) = 0;
  // Whether this application holds a registration of exactly this shortcut.
  virtual bool is_registered(const ParsedShortcut& shortcut) = 0;
  // Why the keyboard as mapped now cannot make the shortcut's modifiers together (a layout
  // switch on them turns one into a group switch, say); none when it can. register_shortcut
  // refuses such a shortcut with this text, and a keyboard change that brings it about takes
  // the registration away.
  virtual std::optional<std::string> keymap_conflict(const ParsedShortcut& shortcut) = 0;
  // While recording, the registrations stay held, but a press of one of them goes to
  // on_recorded_shortcut instead of on_shortcut, and so does a press of a combination that
  // another client holds (which never reaches the focused window). Other presses reach the
  // focused window as usual. The error says what could not be watched; the registrations'
  // presses are recorded all the same. Nothing happens when the state does not change.
  virtual std::expected<void, std::string> set_recording(bool recording) = 0;
  // What the current layout prints on the writing keys in its active group; keys that print
  // nothing, or are not on the keyboard, are left out.
  virtual std::vector<KeyLabel> key_labels() = 0;
};

}  // namespace tervo

#pragma once

// System-wide shortcuts on X11: passive key grabs on the root window, one for each combination
// with the lock modifiers (CapsLock, NumLock), read through GDK filters inside the GTK loop.
// Keys are found by their XKB names (their places on the keyboard), so a shortcut stays on its
// physical keys whatever the layout prints on them, and the grabs follow the keyboard when its
// keys or modifiers change.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/global_shortcuts.h"
#include "shell/gtk/main_thread.h"

namespace tervo::gtk {

class X11GlobalShortcuts final : public GlobalShortcuts {
 public:
  using Handler = std::function<void(const ParsedShortcut&, ShortcutState)>;
  using RecordedHandler = std::function<void(const ParsedShortcut&)>;
  using KeyboardHandler = std::function<void(const KeyboardChange&)>;

  explicit X11GlobalShortcuts(MainThread& main) : main_(main) {}
  ~X11GlobalShortcuts() override;
  X11GlobalShortcuts(const X11GlobalShortcuts&) = delete;
  X11GlobalShortcuts& operator=(const X11GlobalShortcuts&) = delete;

  // Where presses, releases, recorded presses and keyboard changes go, on the main thread.
  // Set before the first registration.
  void set_handler(Handler handler) { handler_ = std::move(handler); }
  void set_recorded_handler(RecordedHandler handler) { recorded_handler_ = std::move(handler); }
  void set_keyboard_handler(KeyboardHandler handler) { keyboard_handler_ = std::move(handler); }

  std::expected<void, std::string> register_shortcut(const ParsedShortcut& shortcut) override;
  std::expected<void, std::string> unregister_shortcut(const ParsedShortcut& shortcut) override;
  bool is_registered(const ParsedShortcut& shortcut) override;
  std::optional<std::string> keymap_conflict(const ParsedShortcut& shortcut) override;
  std::expected<void, std::string> set_recording(bool recording) override;
  std::vector<KeyLabel> key_labels() override;

  struct Grab {
    ParsedShortcut shortcut;
    unsigned keycode = 0;
    unsigned modifiers = 0;  // X modifier mask, lock modifiers excluded
    unsigned relevant = 0;   // the modifier bits a press is matched on, as mapped when grabbed
    std::vector<unsigned> variants;  // the lock modifiers grabbed beside `modifiers`
    friend bool operator==(const Grab&, const Grab&) = default;
  };

  // The filters' work, on the main thread. A key event on the root window: answers whether it
  // was one of our shortcuts.
  bool handle_key(bool press, unsigned keycode, unsigned state);
  // The keyboard's layout (its keys, symbols or modifiers) or its active group changed.
  void keyboard_changed(bool layout);
  // A key pressed or released anywhere, whoever receives it (only watched while recording).
  void raw_key(bool press, unsigned keycode, bool repeat);

  // For inspection (the test build's control), on the main thread.
  [[nodiscard]] bool recording() const { return recording_; }
  [[nodiscard]] std::vector<ParsedShortcut> registered() const;
  [[nodiscard]] std::optional<Grab> grab_of(const ParsedShortcut& shortcut) const;
  [[nodiscard]] int xkb_event_base() const { return xkb_event_base_; }
  [[nodiscard]] int xi_opcode() const { return xi_opcode_; }

 private:
  std::expected<void, std::string> grab(const ParsedShortcut& shortcut);
  std::expected<void, std::string> ungrab(const ParsedShortcut& shortcut);
  std::expected<void, std::string> record(bool recording);
  std::vector<KeyLabel> labels_now();
  void follow_keyboard();
  static int follow_when_idle(void* data);  // a GSourceFunc
  void install_filters();
  void watch_raw_keys(bool on);

  MainThread& main_;
  Handler handler_;
  RecordedHandler recorded_handler_;
  KeyboardHandler keyboard_handler_;

  // Main thread only, from here to the mutex.
  bool filters_installed_ = false;
  int xkb_event_base_ = -1;  // -1: no XKB on the display
  int xi_opcode_ = -1;       // -1: no XInput 2 on the display
  bool recording_ = false;
  // A keyboard change waits for the loop to be idle, so that a burst of notifications (a new
  // layout sends several) is followed once; `layout_changed_` says whether the keys may have
  // moved, rather than only the group.
  unsigned follow_source_ = 0;
  bool layout_changed_ = false;
  std::vector<KeyLabel> labels_;  // as last reported
  std::uint16_t reach_ = 0;       // the modifier combinations the keyboard made when last looked at
  // Keys pressed and not yet released, with the shortcut each press reported and whether the
  // recorder took it: a held key repeats its press without releases, and its release may come
  // after the modifiers'.
  struct Held {
    ParsedShortcut shortcut;
    bool recorded = false;
  };
  std::map<unsigned, Held> held_;
  // While recording, every key down anywhere, from the raw events: they carry no modifier
  // state of their own.
  std::set<unsigned> down_;

  mutable std::mutex mutex_;  // guards grabs_, which is_registered reads from any thread
  std::map<std::uint32_t, Grab> grabs_;  // by shortcut identifier
};

}  // namespace tervo::gtk

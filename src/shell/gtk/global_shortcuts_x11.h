#pragma once

// System-wide shortcuts on X11: passive key grabs on the root window, one for each combination
// with the lock modifiers (CapsLock, NumLock), read through a GDK filter inside the GTK loop.

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "shell/global_shortcuts.h"
#include "shell/gtk/main_thread.h"

namespace tervo::gtk {

class X11GlobalShortcuts final : public GlobalShortcuts {
 public:
  using Handler = std::function<void(const ParsedShortcut&, ShortcutState)>;

  explicit X11GlobalShortcuts(MainThread& main) : main_(main) {}
  ~X11GlobalShortcuts() override;
  X11GlobalShortcuts(const X11GlobalShortcuts&) = delete;
  X11GlobalShortcuts& operator=(const X11GlobalShortcuts&) = delete;

  // Where presses and releases go, on the main thread. Set before the first registration.
  void set_handler(Handler handler) { handler_ = std::move(handler); }

  std::expected<void, std::string> register_shortcut(const ParsedShortcut& shortcut) override;
  std::expected<void, std::string> unregister_shortcut(const ParsedShortcut& shortcut) override;
  bool is_registered(const ParsedShortcut& shortcut) override;
  std::expected<void, std::string> set_suspended(bool suspended) override;

  struct Grab {
    ParsedShortcut shortcut;
    unsigned keycode = 0;
    unsigned modifiers = 0;  // X modifier mask, lock modifiers excluded
    unsigned relevant = 0;   // the modifier bits a press is matched on, as mapped when grabbed
    std::array<unsigned, 4> locks{};  // the lock-modifier variants grabbed
  };

  // The GDK filter's work: answers whether the event was one of our shortcuts (main thread).
  bool handle_key(bool press, unsigned keycode, unsigned state);

  // For inspection (the test build's control), on the main thread.
  [[nodiscard]] bool suspended() const { return suspended_; }
  [[nodiscard]] std::vector<ParsedShortcut> registered() const;

 private:
  std::expected<void, std::string> grab(const ParsedShortcut& shortcut);
  std::expected<void, std::string> ungrab(const ParsedShortcut& shortcut);
  std::expected<void, std::string> suspend();
  std::expected<void, std::string> resume();
  void install_filter();

  MainThread& main_;
  Handler handler_;
  bool filter_installed_ = false;  // main thread
  // The X grabs are let go while the registrations stay in grabs_ (main thread).
  bool suspended_ = false;
  // Keys pressed and not yet released, with the shortcut each press reported: a held key
  // repeats its press without releases, and its release may come after the modifiers'.
  std::map<unsigned, ParsedShortcut> held_;  // main thread

  mutable std::mutex mutex_;  // guards grabs_, which is_registered reads from any thread
  std::map<std::uint32_t, Grab> grabs_;  // by shortcut identifier
};

// The X key symbol of a key code name ("KeyA" gives XK_a); 0 when there is none.
unsigned long keysym_for_code(std::string_view code_name);

}  // namespace tervo::gtk

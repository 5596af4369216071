#include "shell/gtk/global_shortcuts_x11.h"

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace tervo::gtk {
namespace {

struct KeysymName {
  std::string_view code;
  unsigned long keysym;
};

constexpr KeysymName kKeysyms[] = {
    {"Backquote", XK_grave},         {"Backslash", XK_backslash},       {"BracketLeft", XK_bracketleft},
    {"BracketRight", XK_bracketright}, {"Comma", XK_comma},             {"Equal", XK_equal},
    {"IntlBackslash", XK_less},      {"IntlRo", XK_backslash},          {"IntlYen", XK_yen},
    {"Minus", XK_minus},             {"Period", XK_period},             {"Quote", XK_apostrophe},
    {"Semicolon", XK_semicolon},     {"Slash", XK_slash},               {"AltLeft", XK_Alt_L},
    {"AltRight", XK_Alt_R},          {"Backspace", XK_BackSpace},       {"CapsLock", XK_Caps_Lock},
    {"ContextMenu", XK_Menu},        {"ControlLeft", XK_Control_L},     {"ControlRight", XK_Control_R},
    {"Enter", XK_Return},            {"MetaLeft", XK_Super_L},          {"MetaRight", XK_Super_R},
    {"ShiftLeft", XK_Shift_L},       {"ShiftRight", XK_Shift_R},        {"Space", XK_space},
    {"Tab", XK_Tab},                 {"Delete", XK_Delete},             {"End", XK_End},
    {"Help", XK_Help},               {"Home", XK_Home},                 {"Insert", XK_Insert},
    {"PageDown", XK_Next},           {"PageUp", XK_Prior},              {"ArrowDown", XK_Down},
    {"ArrowLeft", XK_Left},          {"ArrowRight", XK_Right},          {"ArrowUp", XK_Up},
    {"NumLock", XK_Num_Lock},        {"NumpadAdd", XK_KP_Add},          {"NumpadDecimal", XK_KP_Decimal},
    {"NumpadDivide", XK_KP_Divide},  {"NumpadEnter", XK_KP_Enter},      {"NumpadEqual", XK_KP_Equal},
    {"NumpadMultiply", XK_KP_Multiply}, {"NumpadSubtract", XK_KP_Subtract}, {"Escape", XK_Escape},
    {"PrintScreen", XK_Print},       {"ScrollLock", XK_Scroll_Lock},    {"Pause", XK_Pause},
    {"AudioVolumeDown", XF86XK_AudioLowerVolume}, {"AudioVolumeMute", XF86XK_AudioMute},
    {"AudioVolumeUp", XF86XK_AudioRaiseVolume},   {"MediaPlayPause", XF86XK_AudioPlay},
    {"MediaStop", XF86XK_AudioStop}, {"MediaTrackNext", XF86XK_AudioNext},
    {"MediaTrackPrevious", XF86XK_AudioPrev},
    {"Convert", XK_Henkan_Mode},     {"KanaMode", XK_Hiragana_Katakana}, {"Lang1", XK_Hangul},
    {"Lang2", XK_Hangul_Hanja},      {"Lang3", XK_Katakana},            {"Lang4", XK_Hiragana},
    {"Lang5", XK_Zenkaku_Hankaku},   {"NonConvert", XK_Muhenkan},       {"NumpadComma", XK_KP_Separator},
    {"BrowserBack", XF86XK_Back},    {"BrowserFavorites", XF86XK_Favorites}, {"BrowserForward", XF86XK_Forward},
    {"BrowserHome", XF86XK_HomePage}, {"BrowserRefresh", XF86XK_Refresh}, {"BrowserSearch", XF86XK_Search},
    {"BrowserStop", XF86XK_Stop},    {"Eject", XF86XK_Eject},           {"LaunchApp1", XF86XK_MyComputer},
    {"LaunchApp2", XF86XK_Calculator}, {"LaunchMail", XF86XK_Mail},     {"MediaSelect", XF86XK_AudioMedia},
    {"Power", XF86XK_PowerOff},      {"Sleep", XF86XK_Sleep},           {"WakeUp", XF86XK_WakeUp},
};

Display* x_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return gdk_x11_display_get_xdisplay(display);
}

// The modifier mask (Mod1..Mod5) that holds a key symbol, e.g. Alt_L or Num_Lock; 0 if none.
unsigned modifier_mask_of(Display* display, KeySym keysym) {
  const KeyCode code = XKeysymToKeycode(display, keysym);
  if (code == 0) return 0;
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return 0;
  unsigned mask = 0;
  for (int modifier = 0; modifier < 8 && mask == 0; ++modifier) {
    for (int i = 0; i < map->max_keypermod; ++i) {
      if (map->modifiermap[modifier * map->max_keypermod + i] == code) {
        mask = 1u << modifier;
        break;
      }
    }
  }
  XFreeModifiermap(map);
  return mask;
}

struct Masks {
  unsigned alt = Mod1Mask;
  unsigned super = Mod4Mask;
  unsigned num_lock = Mod2Mask;
};

Masks modifier_masks(Display* display) {
  Masks masks;
  if (auto alt = modifier_mask_of(display, XK_Alt_L)) masks.alt = alt;
  if (auto super = modifier_mask_of(display, XK_Super_L)) masks.super = super;
  if (auto num = modifier_mask_of(display, XK_Num_Lock)) masks.num_lock = num;
  return masks;
}

unsigned x_modifiers(const ParsedShortcut& shortcut, const Masks& masks) {
  unsigned mods = 0;
  if (shortcut.modifiers & kShortcutShift) mods |= ShiftMask;
  if (shortcut.modifiers & kShortcutControl) mods |= ControlMask;
  if (shortcut.modifiers & kShortcutAlt) mods |= masks.alt;
  if (shortcut.modifiers & kShortcutSuper) mods |= masks.super;
  return mods;
}

// The four variants of a grab: with and without CapsLock and NumLock.
std::array<unsigned, 4> lock_variants(const Masks& masks) {
  return {0u, unsigned{LockMask}, masks.num_lock, LockMask | masks.num_lock};
}

std::string x_error(Display* display, int code) {
  char text[128] = {};
  XGetErrorText(display, code, text, sizeof text - 1);
  return text;
}

GdkFilterReturn filter_keys(GdkXEvent* native, GdkEvent*, gpointer data) {
  auto* event = static_cast<XEvent*>(native);
  if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
  auto* self = static_cast<X11GlobalShortcuts*>(data);
  const bool ours = self->handle_key(event->type == KeyPress, event->xkey.keycode, event->xkey.state);
  return ours ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
}

}  // namespace

unsigned long keysym_for_code(std::string_view code) {
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
    return XK_a + static_cast<unsigned long>(code[3] - 'A');
  }
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') {
    return XK_0 + static_cast<unsigned long>(code[5] - '0');
  }
  if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9') {
    return XK_KP_0 + static_cast<unsigned long>(code[6] - '0');
  }
  if (code.size() >= 2 && code[0] == 'F' && code.substr(1).find_first_not_of("0123456789") == std::string_view::npos) {
    const int n = std::stoi(std::string(code.substr(1)));
    if (n >= 1 && n <= 24) return XK_F1 + static_cast<unsigned long>(n - 1);
  }
  for (const auto& entry : kKeysyms) {
    if (entry.code == code) return entry.keysym;
  }
  return 0;
}

X11GlobalShortcuts::~X11GlobalShortcuts() {
  if (!filter_installed_) return;
  if (GdkWindow* root = gdk_get_default_root_window()) gdk_window_remove_filter(root, filter_keys, this);
}

void X11GlobalShortcuts::install_filter() {
  if (filter_installed_) return;
  GdkWindow* root = gdk_get_default_root_window();
  if (!root) return;
  gdk_window_add_filter(root, filter_keys, this);
  filter_installed_ = true;
}

std::expected<void, std::string> X11GlobalShortcuts::register_shortcut(const ParsedShortcut& shortcut) {
  return main_.call<void>([&]() -> ShellResult<void> { return grab(shortcut); });
}

std::expected<void, std::string> X11GlobalShortcuts::unregister_shortcut(const ParsedShortcut& shortcut) {
  return main_.call<void>([&]() -> ShellResult<void> { return ungrab(shortcut); });
}

bool X11GlobalShortcuts::is_registered(const ParsedShortcut& shortcut) {
  std::lock_guard lock(mutex_);
  return grabs_.contains(shortcut.id);
}

namespace {

// Grabs every lock variant of the grab, or none: a variant that another client holds gives
// back the ones taken before it.
std::expected<void, std::string> take(Display* display, const X11GlobalShortcuts::Grab& grab) {
  const ::Window root = DefaultRootWindow(display);
  GdkDisplay* gdk = gdk_display_get_default();
  std::vector<unsigned> granted;
  for (unsigned variant : grab.locks) {
    gdk_x11_display_error_trap_push(gdk);
    XGrabKey(display, grab.keycode, grab.modifiers | variant, root, False, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    const int error = gdk_x11_display_error_trap_pop(gdk);
    if (error != 0) {
      for (unsigned taken : granted) XUngrabKey(display, grab.keycode, grab.modifiers | taken, root);
      XSync(display, False);
      return std::unexpected(fmt::format("{} is held by another application ({})", canonical_text(grab.shortcut),
                                         x_error(display, error)));
    }
    granted.push_back(variant);
  }
  return {};
}

void release(Display* display, const X11GlobalShortcuts::Grab& grab) {
  GdkDisplay* gdk = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk);
  for (unsigned variant : grab.locks) {
    XUngrabKey(display, grab.keycode, grab.modifiers | variant, DefaultRootWindow(display));
  }
  XSync(display, False);
  gdk_x11_display_error_trap_pop_ignored(gdk);
}

}  // namespace

std::expected<void, std::string> X11GlobalShortcuts::grab(const ParsedShortcut& shortcut) {
  {
    std::lock_guard lock(mutex_);
    if (grabs_.contains(shortcut.id)) return {};
  }
  Display* display = x_display();
  if (!display) return std::unexpected(std::string("no X display"));
  const auto names = key_code_names();
  if (shortcut.key >= names.size()) return std::unexpected(std::string("unknown key"));
  const KeySym keysym = keysym_for_code(names[shortcut.key]);
  const KeyCode keycode = keysym ? XKeysymToKeycode(display, keysym) : 0;
  if (keycode == 0) {
    return std::unexpected(fmt::format("{} has no key on this keyboard", names[shortcut.key]));
  }

  install_filter();
  const Masks masks = modifier_masks(display);
  const Grab grab{shortcut, keycode, x_modifiers(shortcut, masks), ShiftMask | ControlMask | masks.alt | masks.super,
                  lock_variants(masks)};
  // Suspended, the grab is only tried, so that a shortcut another client holds is still
  // refused; it is taken for good when the grabs are resumed.
  if (auto taken = take(display, grab); !taken) return taken;
  if (suspended_) release(display, grab);
  std::lock_guard lock(mutex_);
  grabs_[shortcut.id] = grab;
  return {};
}

std::expected<void, std::string> X11GlobalShortcuts::ungrab(const ParsedShortcut& shortcut) {
  Grab grab;
  {
    std::lock_guard lock(mutex_);
    auto it = grabs_.find(shortcut.id);
    if (it == grabs_.end()) return std::unexpected(fmt::format("{} is not registered", canonical_text(shortcut)));
    grab = it->second;
    grabs_.erase(it);
  }
  if (suspended_) return {};
  Display* display = x_display();
  if (!display) return std::unexpected(std::string("no X display"));
  release(display, grab);
  return {};
}

std::vector<ParsedShortcut> X11GlobalShortcuts::registered() const {
  std::lock_guard lock(mutex_);
  std::vector<ParsedShortcut> shortcuts;
  for (const auto& [id, grab] : grabs_) shortcuts.push_back(grab.shortcut);
  return shortcuts;
}

std::expected<void, std::string> X11GlobalShortcuts::set_suspended(bool suspended) {
  return main_.call<void>([&]() -> ShellResult<void> { return suspended ? suspend() : resume(); });
}

std::expected<void, std::string> X11GlobalShortcuts::suspend() {
  if (suspended_) return {};
  Display* display = x_display();
  if (!display) return std::unexpected(std::string("no X display"));
  suspended_ = true;
  // A press seen before is never released to us now.
  held_.clear();
  std::lock_guard lock(mutex_);
  for (const auto& [id, grab] : grabs_) release(display, grab);
  return {};
}

std::expected<void, std::string> X11GlobalShortcuts::resume() {
  if (!suspended_) return {};
  Display* display = x_display();
  if (!display) return std::unexpected(std::string("no X display"));
  suspended_ = false;
  // A key held since the suspension is released to the window that had it.
  held_.clear();
  std::string failures;
  std::lock_guard lock(mutex_);
  for (auto it = grabs_.begin(); it != grabs_.end();) {
    if (auto taken = take(display, it->second); !taken) {
      failures += failures.empty() ? taken.error() : "; " + taken.error();
      it = grabs_.erase(it);
    } else {
      ++it;
    }
  }
  if (!failures.empty()) return std::unexpected(failures);
  return {};
}

bool X11GlobalShortcuts::handle_key(bool press, unsigned keycode, unsigned state) {
  // A press the server sent before the grabs were let go belongs to nobody now.
  if (suspended_) return false;
  if (!press) {
    // Matched on the key alone: the modifiers are often let go first.
    auto it = held_.find(keycode);
    if (it == held_.end()) return false;
    const ParsedShortcut shortcut = it->second;
    held_.erase(it);
    if (handler_) handler_(shortcut, ShortcutState::Released);
    return true;
  }

  std::optional<ParsedShortcut> match;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, grab] : grabs_) {
      if (grab.keycode == keycode && (state & grab.relevant) == grab.modifiers) {
        match = grab.shortcut;
        break;
      }
    }
  }
  if (!match) return false;
  // A held key repeats its press: one press per physical press.
  if (held_.contains(keycode)) return true;
  held_[keycode] = *match;
  if (handler_) handler_(*match, ShortcutState::Pressed);
  return true;
}

}  // namespace tervo::gtk

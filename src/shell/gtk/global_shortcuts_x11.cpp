#include "shell/gtk/global_shortcuts_x11.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace tervo::gtk {
namespace {

Display* x_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return gdk_x11_display_get_xdisplay(display);
}

std::string x_error(Display* display, int code) {
  char text[128] = {};
  XGetErrorText(display, code, text, sizeof text - 1);
  return text;
}

std::string_view key_name_text(const char (&name)[XkbKeyNameLength]) {
  return {name, strnlen(name, XkbKeyNameLength)};
}

// The modifier masks that stand for the shortcut modifiers in the current keyboard map.
struct Masks {
  unsigned alt = Mod1Mask;
  unsigned super = Mod4Mask;
  unsigned num_lock = Mod2Mask;
  [[nodiscard]] unsigned shortcut() const { return ShiftMask | ControlMask | alt | super; }
};

// The server's keyboard map, read afresh whenever it is needed: after a change of layout every
// cached copy is stale, and reading it costs one round trip.
class Keymap {
 public:
  static std::unique_ptr<Keymap> read(Display* display) {
    XkbDescPtr desc = XkbGetMap(display, XkbKeySymsMask | XkbKeyTypesMask | XkbModifierMapMask | XkbKeyActionsMask,
                                XkbUseCoreKbd);
    if (!desc) return nullptr;
    auto keymap = std::unique_ptr<Keymap>(new Keymap(desc));
    if (XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, desc) != Success || !desc->names) return nullptr;
    return keymap;
  }
  ~Keymap() { XkbFreeKeyboard(desc_, 0, True); }
  Keymap(const Keymap&) = delete;
  Keymap& operator=(const Keymap&) = delete;

  // The key code at an XKB place, through the aliases when the keyboard names it otherwise;
  // 0 when the keyboard has no such place.
  [[nodiscard]] unsigned keycode_of(std::string_view name) const {
    if (name.empty()) return 0;
    for (int code = desc_->min_key_code; code <= desc_->max_key_code; ++code) {
      if (key_name_text(desc_->names->keys[code].name) == name) return static_cast<unsigned>(code);
    }
    for (int i = 0; i < desc_->names->num_key_aliases; ++i) {
      const XkbKeyAliasRec& alias = desc_->names->key_aliases[i];
      if (key_name_text(alias.alias) == name) {
        const std::string real(key_name_text(alias.real));
        for (int code = desc_->min_key_code; code <= desc_->max_key_code; ++code) {
          if (key_name_text(desc_->names->keys[code].name) == real) return static_cast<unsigned>(code);
        }
      }
    }
    return 0;
  }

  // The key of ours at a key code's place, by its name or one of its aliases.
  [[nodiscard]] std::optional<std::uint8_t> key_at(unsigned code) const {
    if (!valid(code)) return std::nullopt;
    const std::string_view name = key_name_text(desc_->names->keys[code].name);
    if (auto key = key_of_xkb_name(name)) return key;
    for (int i = 0; i < desc_->names->num_key_aliases; ++i) {
      const XkbKeyAliasRec& alias = desc_->names->key_aliases[i];
      if (key_name_text(alias.real) == name) {
        if (auto key = key_of_xkb_name(key_name_text(alias.alias))) return key;
      }
    }
    return std::nullopt;
  }

  // The real modifiers a key sets when held (0 for an ordinary key).
  [[nodiscard]] unsigned modifiers_of_key(unsigned code) const {
    return valid(code) && desc_->map && desc_->map->modmap ? desc_->map->modmap[code] : 0u;
  }

  [[nodiscard]] Masks masks() const {
    Masks masks;
    if (auto alt = modifiers_of_symbol({XK_Alt_L, XK_Alt_R, XK_Meta_L})) masks.alt = alt;
    if (auto super = modifiers_of_symbol({XK_Super_L, XK_Super_R})) masks.super = super;
    if (auto num = modifiers_of_symbol({XK_Num_Lock})) masks.num_lock = num;
    return masks;
  }

  // The symbols of a key's first two levels in the group that applies to it when `group` is
  // the keyboard's active group; NoSymbol where it has none.
  [[nodiscard]] std::pair<KeySym, KeySym> levels(unsigned code, int group) const {
    const auto applied = group_of(code, group);
    if (!applied) return {NoSymbol, NoSymbol};
    group = *applied;
    const int width = XkbKeyGroupWidth(desc_, code, group);
    const KeySym first = width > 0 ? XkbKeySymEntry(desc_, code, 0, group) : NoSymbol;
    const KeySym second = width > 1 ? XkbKeySymEntry(desc_, code, 1, group) : NoSymbol;
    return {first, second};
  }

  // The group of its own that a key takes when `group` is the keyboard's active group; none
  // for a key without symbols.
  [[nodiscard]] std::optional<int> group_of(unsigned code, int group) const {
    if (!valid(code)) return std::nullopt;
    const int groups = XkbKeyNumGroups(desc_, code);
    if (groups == 0) return std::nullopt;
    if (group >= groups) {
      const unsigned info = XkbKeyGroupInfo(desc_, code);
      switch (XkbOutOfRangeGroupAction(info)) {
        case XkbRedirectIntoRange:
          group = XkbOutOfRangeGroupNumber(info);
          if (group >= groups) group = 0;
          break;
        case XkbClampIntoRange:
          group = groups - 1;
          break;
        default:
          group %= groups;
      }
    }
    return group;
  }

  // The keys that make a modifier when pressed on their own: a modifier symbol on their first
  // level in some group. The keymap's stand-ins for virtual modifiers (<ALT>, <META>) carry
  // theirs on a level no key press reaches.
  [[nodiscard]] std::vector<unsigned> keys_printing(std::initializer_list<KeySym> symbols) const {
    std::vector<unsigned> keys;
    for (int code = desc_->min_key_code; code <= desc_->max_key_code; ++code) {
      const auto key = static_cast<unsigned>(code);
      for (int group = 0; group < XkbKeyNumGroups(desc_, code); ++group) {
        const KeySym first = XkbKeyGroupWidth(desc_, code, group) > 0 ? XkbKeySymEntry(desc_, code, 0, group) : NoSymbol;
        if (std::find(symbols.begin(), symbols.end(), first) != symbols.end()) {
          keys.push_back(key);
          break;
        }
      }
    }
    return keys;
  }

  [[nodiscard]] int group_count() const {
    int groups = 1;
    for (int code = desc_->min_key_code; code <= desc_->max_key_code; ++code) {
      groups = std::max(groups, static_cast<int>(XkbKeyNumGroups(desc_, code)));
    }
    return groups;
  }

  enum class Press { Sets, SwitchesGroup, Other };

  // What pressing a key does while the real modifiers `held` are down in the active group
  // `group`: whether it sets all of `mask`, switches the group, or neither. The server acts
  // by the key's action at the level its type picks for the held modifiers.
  [[nodiscard]] Press press(unsigned code, int group, unsigned held, unsigned mask) const {
    const auto applied = group_of(code, group);
    if (!applied) return Press::Other;
    const unsigned modmap = desc_->map && desc_->map->modmap ? desc_->map->modmap[code] : 0u;
    if (!desc_->server || !desc_->server->key_acts || !XkbKeyHasActions(desc_, code)) {
      return (modmap & mask) == mask ? Press::Sets : Press::Other;  // the core protocol's way
    }
    int level = 0;
    if (const XkbKeyTypePtr type = XkbKeyKeyType(desc_, code, *applied)) {
      for (int i = 0; i < type->map_count; ++i) {
        const XkbKTMapEntryRec& entry = type->map[i];
        if (entry.active && (held & type->mods.mask) == entry.mods.mask) {
          level = entry.level;
          break;
        }
      }
    }
    if (level >= XkbKeyGroupWidth(desc_, code, *applied)) return Press::Other;
    const XkbAction* action = XkbKeyActionEntry(desc_, code, level, *applied);
    if (!action) return Press::Other;
    switch (action->type) {
      case XkbSA_SetMods:
      case XkbSA_LatchMods:
      case XkbSA_LockMods: {
        const unsigned mods = (action->mods.flags & XkbSA_UseModMapMods)
                                  ? modmap
                                  : static_cast<unsigned>(action->mods.mask | action->mods.real_mods);
        return (mods & mask) == mask ? Press::Sets : Press::Other;
      }
      case XkbSA_SetGroup:
      case XkbSA_LatchGroup:
      case XkbSA_LockGroup:
        return Press::SwitchesGroup;
      default:
        return Press::Other;
    }
  }

 private:
  explicit Keymap(XkbDescPtr desc) : desc_(desc) {}

  [[nodiscard]] bool valid(unsigned code) const {
    return code >= desc_->min_key_code && code <= desc_->max_key_code && desc_->names && desc_->names->keys;
  }

  [[nodiscard]] unsigned modifiers_of_symbol(std::initializer_list<KeySym> symbols) const {
    if (!desc_->map || !desc_->map->modmap) return 0;
    for (KeySym symbol : symbols) {
      for (int code = desc_->min_key_code; code <= desc_->max_key_code; ++code) {
        if (desc_->map->modmap[code] == 0) continue;
        const int count = XkbKeyNumSyms(desc_, code);
        const KeySym* syms = XkbKeySymsPtr(desc_, code);
        if (std::find(syms, syms + count, symbol) != syms + count) return desc_->map->modmap[code];
      }
    }
    return 0;
  }

  XkbDescPtr desc_;
};

unsigned x_modifiers(const ParsedShortcut& shortcut, const Masks& masks) {
  unsigned mods = 0;
  if (shortcut.modifiers & kShortcutShift) mods |= ShiftMask;
  if (shortcut.modifiers & kShortcutControl) mods |= ControlMask;
  if (shortcut.modifiers & kShortcutAlt) mods |= masks.alt;
  if (shortcut.modifiers & kShortcutSuper) mods |= masks.super;
  return mods;
}

// The shortcut modifiers of an X modifier mask; none when it holds any other modifier.
std::optional<std::uint32_t> shortcut_modifiers(unsigned mods, const Masks& masks) {
  if (mods & ~masks.shortcut()) return std::nullopt;
  std::uint32_t bits = 0;
  if (mods & ShiftMask) bits |= kShortcutShift;
  if (mods & ControlMask) bits |= kShortcutControl;
  if (mods & masks.alt) bits |= kShortcutAlt;
  if (mods & masks.super) bits |= kShortcutSuper;
  return bits;
}

// One of a shortcut's modifiers: its mask, the keys that make it, its name.
struct ModifierKeys {
  unsigned mask;
  std::vector<unsigned> keys;
  const char* name;
};

// Whether the modifiers can all be held at once when pressed one after the other in some
// order, in the given group; `switches` is set when a press on the way switched the group.
bool reachable(const Keymap& keymap, const std::vector<ModifierKeys>& modifiers, int group, unsigned held,
               std::vector<bool>& taken, bool& switches) {
  bool all = true;
  for (std::size_t i = 0; i < modifiers.size(); ++i) {
    if (taken[i]) continue;
    all = false;
    for (unsigned key : modifiers[i].keys) {
      const auto press = keymap.press(key, group, held, modifiers[i].mask);
      if (press == Keymap::Press::SwitchesGroup) switches = true;
      if (press != Keymap::Press::Sets) continue;
      taken[i] = true;
      const bool rest = reachable(keymap, modifiers, group, held | modifiers[i].mask, taken, switches);
      taken[i] = false;
      if (rest) return true;
    }
  }
  return all;
}

// Why the keyboard as mapped cannot make the shortcut's modifiers together: the common layout
// switches (Alt+Shift, Ctrl+Shift) turn the second of them into a group switch, so the
// combination never reaches anyone. None when it can, in every group of the layout.
std::optional<std::string> modifier_conflict(const Keymap& keymap, const ParsedShortcut& shortcut) {
  const Masks masks = keymap.masks();
  std::vector<ModifierKeys> modifiers;
  if (shortcut.modifiers & kShortcutShift) {
    modifiers.push_back({ShiftMask, keymap.keys_printing({XK_Shift_L, XK_Shift_R}), "Shift"});
  }
  if (shortcut.modifiers & kShortcutControl) {
    modifiers.push_back({ControlMask, keymap.keys_printing({XK_Control_L, XK_Control_R}), "Ctrl"});
  }
  if (shortcut.modifiers & kShortcutAlt) {
    modifiers.push_back({masks.alt, keymap.keys_printing({XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R}), "Alt"});
  }
  if (shortcut.modifiers & kShortcutSuper) {
    modifiers.push_back({masks.super, keymap.keys_printing({XK_Super_L, XK_Super_R}), "Super"});
  }
  // One modifier alone is whatever its key makes; a keyboard without the key is another matter.
  if (modifiers.size() < 2) return std::nullopt;
  std::string names;
  for (const auto& modifier : modifiers) {
    if (modifier.keys.empty()) return std::nullopt;
    names += names.empty() ? modifier.name : std::string("+") + modifier.name;
  }
  for (int group = 0; group < keymap.group_count(); ++group) {
    std::vector<bool> taken(modifiers.size(), false);
    bool switches = false;
    if (reachable(keymap, modifiers, group, 0, taken, switches)) continue;
    const std::string text = canonical_text(shortcut);
    if (switches) return fmt::format("{} cannot be pressed: {} switches the keyboard layout", text, names);
    return fmt::format("{} cannot be pressed: the keyboard does not make {} together", text, names);
  }
  return std::nullopt;
}

// Which combinations of two or more shortcut modifiers the keyboard makes, one bit for each
// set of modifier bits: what a keyboard change must alter for a shortcut refused for its
// modifiers to become possible again.
std::uint16_t modifier_reach(const Keymap& keymap) {
  std::uint16_t reach = 0;
  const auto space = key_code("Space");
  for (std::uint32_t bits = 0; bits < 16; ++bits) {
    if (std::popcount(bits) < 2 || !space) continue;
    if (!modifier_conflict(keymap, make_shortcut(bits, *space))) reach |= static_cast<std::uint16_t>(1u << bits);
  }
  return reach;
}

// Where a shortcut goes on the keyboard as it is mapped now.
std::expected<X11GlobalShortcuts::Grab, std::string> plan(const Keymap& keymap, const ParsedShortcut& shortcut) {
  const auto names = key_code_names();
  if (shortcut.key >= names.size()) return std::unexpected(std::string("unknown key"));
  const unsigned keycode = keymap.keycode_of(xkb_key_name(shortcut.key));
  if (keycode == 0) return std::unexpected(fmt::format("{} has no key on this keyboard", names[shortcut.key]));
  // A grab of a combination the keyboard never makes would hold nothing.
  if (auto conflict = modifier_conflict(keymap, shortcut)) return std::unexpected(*conflict);
  const Masks masks = keymap.masks();
  X11GlobalShortcuts::Grab grab{shortcut, keycode, x_modifiers(shortcut, masks), masks.shortcut(), {}};
  // A locked group adds nothing to the state that grabs are matched on (the server leaves it
  // out), so the lock modifiers are all that vary.
  for (unsigned lock : {0u, unsigned{LockMask}, masks.num_lock, LockMask | masks.num_lock}) {
    const unsigned variant = lock & ~grab.modifiers;
    if (std::find(grab.variants.begin(), grab.variants.end(), variant) == grab.variants.end()) {
      grab.variants.push_back(variant);
    }
  }
  return grab;
}

// Grabs every variant of the grab, or none: a variant that another client holds gives back
// the ones taken before it.
std::expected<void, std::string> take(Display* display, const X11GlobalShortcuts::Grab& grab) {
  const ::Window root = DefaultRootWindow(display);
  GdkDisplay* gdk = gdk_display_get_default();
  std::vector<unsigned> granted;
  for (unsigned variant : grab.variants) {
    gdk_x11_display_error_trap_push(gdk);
    XGrabKey(display, static_cast<int>(grab.keycode), grab.modifiers | variant, root, False, GrabModeAsync,
             GrabModeAsync);
    XSync(display, False);
    const int error = gdk_x11_display_error_trap_pop(gdk);
    if (error != 0) {
      for (unsigned taken : granted) XUngrabKey(display, static_cast<int>(grab.keycode), grab.modifiers | taken, root);
      XSync(display, False);
      return std::unexpected(fmt::format("{} is held by another application ({})", canonical_text(grab.shortcut),
                                         x_error(display, error)));
    }
    granted.push_back(variant);
  }
  return {};
}

// Lets go of the grab's variants, except those that `kept` holds on the same key.
void release(Display* display, const X11GlobalShortcuts::Grab& grab, const X11GlobalShortcuts::Grab* kept = nullptr) {
  GdkDisplay* gdk = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk);
  for (unsigned variant : grab.variants) {
    const unsigned mods = grab.modifiers | variant;
    if (kept && kept->keycode == grab.keycode &&
        std::any_of(kept->variants.begin(), kept->variants.end(),
                    [&](unsigned v) { return (kept->modifiers | v) == mods; })) {
      continue;
    }
    XUngrabKey(display, static_cast<int>(grab.keycode), mods, DefaultRootWindow(display));
  }
  XSync(display, False);
  gdk_x11_display_error_trap_pop_ignored(gdk);
}

// The spacing forms of the dead keys that layouts put on the writing keys, which have no
// character of their own.
constexpr std::pair<KeySym, gunichar> kDeadKeys[] = {
    {XK_dead_grave, U'`'},        {XK_dead_acute, U'\u00b4'},     {XK_dead_circumflex, U'^'},
    {XK_dead_tilde, U'~'},        {XK_dead_macron, U'\u00af'},    {XK_dead_breve, U'\u02d8'},
    {XK_dead_abovedot, U'\u02d9'}, {XK_dead_diaeresis, U'\u00a8'}, {XK_dead_abovering, U'\u02da'},
    {XK_dead_doubleacute, U'\u02dd'}, {XK_dead_caron, U'\u02c7'}, {XK_dead_cedilla, U'\u00b8'},
    {XK_dead_ogonek, U'\u02db'},
};

// What a key's cap shows: its first level, as a capital when the second level is that capital
// (a letter key), so that German KeyY shows "Z" and French Digit2 shows "é".
std::optional<std::string> printed(KeySym first, KeySym second) {
  if (first == NoSymbol) return std::nullopt;
  KeySym shown = first;
  const KeySym upper = gdk_keyval_to_upper(static_cast<guint>(first));
  if (upper != first && second == upper) shown = upper;
  gunichar character = gdk_keyval_to_unicode(static_cast<guint>(shown));
  for (const auto& [dead, spacing] : kDeadKeys) {
    if (shown == dead) character = spacing;
  }
  if (character == 0 || !g_unichar_isgraph(character)) return std::nullopt;
  char text[8] = {};
  const int length = g_unichar_to_utf8(character, text);
  return std::string(text, static_cast<size_t>(length));
}

GdkFilterReturn filter_keys(GdkXEvent* native, GdkEvent*, gpointer data) {
  auto* event = static_cast<XEvent*>(native);
  if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
  auto* self = static_cast<X11GlobalShortcuts*>(data);
  const bool ours = self->handle_key(event->type == KeyPress, event->xkey.keycode, event->xkey.state);
  return ours ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
}

// Events that belong to no window: the keyboard's changes and the raw key events.
GdkFilterReturn filter_keyboard(GdkXEvent* native, GdkEvent*, gpointer data) {
  auto* event = static_cast<XEvent*>(native);
  auto* self = static_cast<X11GlobalShortcuts*>(data);
  if (self->xkb_event_base() >= 0 && event->type == self->xkb_event_base()) {
    const auto* xkb = reinterpret_cast<const XkbEvent*>(event);
    if (xkb->any.xkb_type == XkbNewKeyboardNotify || xkb->any.xkb_type == XkbMapNotify) {
      self->keyboard_changed(true);
    } else if (xkb->any.xkb_type == XkbStateNotify && (xkb->state.changed & XkbGroupStateMask)) {
      self->keyboard_changed(false);
    }
    return GDK_FILTER_CONTINUE;  // GDK follows the keyboard too
  }
  if (event->type == MappingNotify) {
    if (event->xmapping.request != MappingPointer) self->keyboard_changed(true);
    return GDK_FILTER_CONTINUE;
  }
  // GDK has fetched a generic event's data before the filters run.
  if (event->type == GenericEvent && event->xcookie.extension == self->xi_opcode() && event->xcookie.data) {
    const int type = event->xcookie.evtype;
    if (type != XI_RawKeyPress && type != XI_RawKeyRelease) return GDK_FILTER_CONTINUE;
    const auto* raw = static_cast<const XIRawEvent*>(event->xcookie.data);
    self->raw_key(type == XI_RawKeyPress, static_cast<unsigned>(raw->detail), (raw->flags & XIKeyRepeat) != 0);
    return GDK_FILTER_REMOVE;  // nobody else here asked for them
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace

X11GlobalShortcuts::~X11GlobalShortcuts() {
  if (follow_source_ != 0) g_source_remove(follow_source_);
  if (!filters_installed_) return;
  if (recording_) watch_raw_keys(false);
  if (GdkWindow* root = gdk_get_default_root_window()) gdk_window_remove_filter(root, filter_keys, this);
  gdk_window_remove_filter(nullptr, filter_keyboard, this);
}

void X11GlobalShortcuts::install_filters() {
  if (filters_installed_) return;
  Display* display = x_display();
  GdkWindow* root = gdk_get_default_root_window();
  if (!display || !root) return;
  gdk_window_add_filter(root, filter_keys, this);
  gdk_window_add_filter(nullptr, filter_keyboard, this);
  filters_installed_ = true;

  int opcode = 0, event_base = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (XkbQueryExtension(display, &opcode, &event_base, &error_base, &major, &minor)) {
    xkb_event_base_ = event_base;
    const unsigned long events = XkbNewKeyboardNotifyMask | XkbMapNotifyMask | XkbStateNotifyMask;
    // Only these bits change: GDK's own selections stay as they are.
    XkbSelectEvents(display, XkbUseCoreKbd, events, events);
    XkbSelectEventDetails(display, XkbUseCoreKbd, XkbStateNotify, XkbGroupStateMask, XkbGroupStateMask);
  }
  if (XQueryExtension(display, "XInputExtension", &opcode, &event_base, &error_base)) {
    // Raw events reach a client whatever holds a grab from version 2.1 on. GDK may have asked
    // for a version already; a lower one is then refused, and GDK's stays, which is newer.
    GdkDisplay* gdk = gdk_display_get_default();
    int xi_major = 2, xi_minor = 2;
    gdk_x11_display_error_trap_push(gdk);
    const Status status = XIQueryVersion(display, &xi_major, &xi_minor);
    const int error = gdk_x11_display_error_trap_pop(gdk);
    if ((status == Success && (xi_major > 2 || (xi_major == 2 && xi_minor >= 1))) || error != 0) xi_opcode_ = opcode;
  }
  labels_ = labels_now();
  if (const auto keymap = Keymap::read(display)) reach_ = modifier_reach(*keymap);
}

std::expected<void, std::string> X11GlobalShortcuts::register_shortcut(const ParsedShortcut& shortcut) {
  return main_.call<void>([&]() -> ShellResult<void> { return grab(shortcut); });
}

std::expected<void, std::string> X11GlobalShortcuts::unregister_shortcut(const ParsedShortcut& shortcut) {
  return main_.call<void>([&]() -> ShellResult<void> { return ungrab(shortcut); });
}

std::optional<std::string> X11GlobalShortcuts::keymap_conflict(const ParsedShortcut& shortcut) {
  auto conflict = main_.call<std::optional<std::string>>([&]() -> ShellResult<std::optional<std::string>> {
    Display* display = x_display();
    if (!display) return std::optional<std::string>();
    const auto keymap = Keymap::read(display);
    if (!keymap) return std::optional<std::string>();
    return modifier_conflict(*keymap, shortcut);
  });
  return conflict.value_or(std::nullopt);
}

bool X11GlobalShortcuts::is_registered(const ParsedShortcut& shortcut) {
  std::lock_guard lock(mutex_);
  return grabs_.contains(shortcut.id);
}

std::expected<void, std::string> X11GlobalShortcuts::grab(const ParsedShortcut& shortcut) {
  {
    std::lock_guard lock(mutex_);
    if (grabs_.contains(shortcut.id)) return {};
  }
  Display* display = x_display();
  if (!display) return std::unexpected(std::string("no X display"));
  install_filters();
  const auto keymap = Keymap::read(display);
  if (!keymap) return std::unexpected(std::string("the keyboard map cannot be read"));
  auto planned = plan(*keymap, shortcut);
  if (!planned) return std::unexpected(planned.error());
  if (auto taken = take(display, *planned); !taken) return taken;
  std::lock_guard lock(mutex_);
  grabs_[shortcut.id] = std::move(*planned);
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

std::optional<X11GlobalShortcuts::Grab> X11GlobalShortcuts::grab_of(const ParsedShortcut& shortcut) const {
  std::lock_guard lock(mutex_);
  auto it = grabs_.find(shortcut.id);
  if (it == grabs_.end()) return std::nullopt;
  return it->second;
}

std::expected<void, std::string> X11GlobalShortcuts::set_recording(bool recording) {
  return main_.call<void>([&]() -> ShellResult<void> { return record(recording); });
}

std::expected<void, std::string> X11GlobalShortcuts::record(bool recording) {
  if (recording == recording_) return {};
  install_filters();
  recording_ = recording;
  down_.clear();
  if (xi_opcode_ < 0) {
    return recording ? std::unexpected(std::string("no XInput 2 on this display: keys other clients hold go unseen"))
                     : std::expected<void, std::string>{};
  }
  watch_raw_keys(recording);
  return {};
}

void X11GlobalShortcuts::watch_raw_keys(bool on) {
  Display* display = x_display();
  if (!display) return;
  std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
  if (on) {
    XISetMask(bits.data(), XI_RawKeyPress);
    XISetMask(bits.data(), XI_RawKeyRelease);
    // Keys already down when recording starts: the raw events tell only what changes.
    char keys[32] = {};
    XQueryKeymap(display, keys);
    for (unsigned code = 0; code < 256; ++code) {
      if (keys[code / 8] & (1 << (code % 8))) down_.insert(code);
    }
  }
  XIEventMask mask{};
  mask.deviceid = XIAllMasterDevices;
  mask.mask_len = static_cast<int>(bits.size());
  mask.mask = bits.data();
  GdkDisplay* gdk = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk);
  XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
  XSync(display, False);
  gdk_x11_display_error_trap_pop_ignored(gdk);
}

bool X11GlobalShortcuts::handle_key(bool press, unsigned keycode, unsigned state) {
  if (recording_) {
    // While one of our grabs is active the server sends us every key as a core event and no
    // raw event at all: the keys held are followed here then.
    if (press) down_.insert(keycode);
    else down_.erase(keycode);
  }
  if (!press) {
    // Matched on the key alone: the modifiers are often let go first.
    auto it = held_.find(keycode);
    if (it == held_.end()) return false;
    const Held held = it->second;
    held_.erase(it);
    if (!held.recorded && handler_) handler_(held.shortcut, ShortcutState::Released);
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
  held_[keycode] = Held{*match, recording_};
  if (recording_) {
    if (recorded_handler_) recorded_handler_(*match);
  } else if (handler_) {
    handler_(*match, ShortcutState::Pressed);
  }
  return true;
}

void X11GlobalShortcuts::raw_key(bool press, unsigned keycode, bool repeat) {
  if (!recording_) return;
  if (!press) {
    down_.erase(keycode);
    return;
  }
  down_.insert(keycode);
  if (repeat) return;
  Display* display = x_display();
  if (!display) return;
  const auto keymap = Keymap::read(display);
  if (!keymap || keymap->modifiers_of_key(keycode) != 0) return;  // a modifier alone is no shortcut

  const Masks masks = keymap->masks();
  unsigned held = 0;
  for (unsigned code : down_) {
    if (code != keycode) held |= keymap->modifiers_of_key(code);
  }
  held &= ~(LockMask | masks.num_lock);  // a lock key held down adds nothing
  const auto modifiers = shortcut_modifiers(held, masks);
  const auto key = keymap->key_at(keycode);
  if (!modifiers || !key) return;
  {
    // Our own grabs bring their presses to handle_key.
    std::lock_guard lock(mutex_);
    for (const auto& [id, grab] : grabs_) {
      if (grab.keycode == keycode && grab.modifiers == held) return;
    }
  }

  // Whether another client holds the combination: the server then gave it the press, and a
  // grab of our own is refused. The lock and group modifiers count as the server counts them.
  XkbStateRec state{};
  XkbGetState(display, XkbUseCoreKbd, &state);
  const unsigned mods = held | (state.compat_grab_mods & ~masks.shortcut());
  const ::Window root = DefaultRootWindow(display);
  GdkDisplay* gdk = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk);
  XGrabKey(display, static_cast<int>(keycode), mods, root, False, GrabModeAsync, GrabModeAsync);
  XSync(display, False);
  const int error = gdk_x11_display_error_trap_pop(gdk);
  if (error == 0) {
    // Free: the press went to the focused window, whose page records it itself.
    gdk_x11_display_error_trap_push(gdk);
    XUngrabKey(display, static_cast<int>(keycode), mods, root);
    XSync(display, False);
    gdk_x11_display_error_trap_pop_ignored(gdk);
    return;
  }
  if (error != BadAccess) return;
  if (recorded_handler_) recorded_handler_(make_shortcut(*modifiers, *key));
}

void X11GlobalShortcuts::keyboard_changed(bool layout) {
  layout_changed_ = layout_changed_ || layout;
  if (follow_source_ == 0) follow_source_ = g_idle_add(follow_when_idle, this);
}

int X11GlobalShortcuts::follow_when_idle(void* data) {
  static_cast<X11GlobalShortcuts*>(data)->follow_keyboard();
  return G_SOURCE_REMOVE;
}

void X11GlobalShortcuts::follow_keyboard() {
  follow_source_ = 0;
  const bool layout = std::exchange(layout_changed_, false);
  Display* display = x_display();
  if (!display) return;
  KeyboardChange change;
  if (layout) {
    const auto keymap = Keymap::read(display);
    if (!keymap) return;
    const std::uint16_t reach = modifier_reach(*keymap);
    change.modifiers_changed = reach != reach_;
    reach_ = reach;
    std::lock_guard lock(mutex_);
    for (auto it = grabs_.begin(); it != grabs_.end();) {
      Grab& current = it->second;
      auto planned = plan(*keymap, current.shortcut);
      if (planned && *planned == current) {
        ++it;
        continue;
      }
      // The new place is taken before the old one is let go, so that no other client gets
      // the shortcut in between; where the two share a combination, it stays ours.
      std::expected<void, std::string> moved = planned ? take(display, *planned) : std::unexpected(planned.error());
      if (moved) {
        release(display, current, &*planned);
        current = std::move(*planned);
        ++it;
        continue;
      }
      release(display, current);
      change.error += change.error.empty() ? moved.error() : "; " + moved.error();
      change.lost.push_back(current.shortcut);
      it = grabs_.erase(it);
    }
  }
  change.labels = labels_now();
  if (change.lost.empty() && !change.modifiers_changed && change.labels == labels_) return;
  labels_ = change.labels;
  if (keyboard_handler_) keyboard_handler_(change);
}

std::vector<KeyLabel> X11GlobalShortcuts::key_labels() {
  auto labels = main_.call<std::vector<KeyLabel>>([&]() -> ShellResult<std::vector<KeyLabel>> {
    install_filters();
    return labels_now();
  });
  return labels.value_or(std::vector<KeyLabel>{});
}

std::vector<KeyLabel> X11GlobalShortcuts::labels_now() {
  std::vector<KeyLabel> labels;
  Display* display = x_display();
  if (!display) return labels;
  const auto keymap = Keymap::read(display);
  if (!keymap) return labels;
  XkbStateRec state{};
  if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return labels;
  const auto names = key_code_names();
  for (size_t i = 0; i < names.size(); ++i) {
    const auto key = static_cast<std::uint8_t>(i);
    if (!key_writes(key)) continue;
    const unsigned code = keymap->keycode_of(xkb_key_name(key));
    if (code == 0) continue;
    const auto [first, second] = keymap->levels(code, state.group);
    if (auto text = printed(first, second)) labels.push_back(KeyLabel{key, std::move(*text)});
  }
  return labels;
}

}  // namespace tervo::gtk

#include "platform/linux/input_x11.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/x11_connection.h"

#include <glib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tervo {
namespace {

using Clock = std::chrono::steady_clock;
using InputResult = std::expected<void, std::string>;

KeySym key_symbol(VirtualKey key) {
  switch (key) {
    case VirtualKey::Return: return XK_Return;
    case VirtualKey::Delete: return XK_BackSpace;
    case VirtualKey::Command: return XK_Control_L;
    case VirtualKey::V: return XK_v;
  }
  return NoSymbol;
}

// The symbol that types one code point: Latin-1 characters are their own symbols, everything
// else is 0x01000000 plus the code point; line breaks and tabs are the keys that make them.
KeySym symbol_for(char32_t code_point) {
  if (code_point == U'\n' || code_point == U'\r') return XK_Return;
  if (code_point == U'\t') return XK_Tab;
  if ((code_point >= 0x20 && code_point <= 0x7E) || (code_point >= 0xA0 && code_point <= 0xFF)) return code_point;
  return 0x01000000 + code_point;
}

std::optional<std::vector<char32_t>> decode_utf8(std::string_view text) {
  // GLib refuses embedded NULs as well; a text to type has none.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
  glong count = 0;
  gunichar* code_points = g_utf8_to_ucs4_fast(text.data(), static_cast<glong>(text.size()), &count);
  std::vector<char32_t> out(code_points, code_points + count);
  g_free(code_points);
  return out;
}

struct FreeKeyboardMap {
  void operator()(XkbDescPtr map) const { XkbFreeKeyboard(map, 0, True); }
};
using KeyboardMap = std::unique_ptr<XkbDescRec, FreeKeyboardMap>;

KeyboardMap fetch_map(Display* display, unsigned parts) {
  return KeyboardMap(XkbGetMap(display, parts, XkbUseCoreKbd));
}

class XTestSynth : public InputSynth {
 public:
  explicit XTestSynth(x11::Connection connection) : connection_(std::move(connection)) {}
  ~XTestSynth() override;

  InputResult key_down(VirtualKey key) override;
  InputResult key_up(VirtualKey key) override;
  InputResult click(VirtualKey key) override;
  InputResult type_text(std::string_view text) override;

 private:
  using Events = std::vector<std::pair<KeyCode, bool>>;

  Display* display() const { return connection_.get(); }
  std::expected<KeyCode, std::string> code_for(VirtualKey key);
  // Posts the events back to back and waits for the server's verdict on them.
  InputResult post(const Events& events);
  void add_backlog(std::size_t events);

  std::expected<void, std::string> find_spare_codes();
  // Symbols typed by the first level of a key in the given group, for keys that the active
  // modifiers leave on their first level; our own spare codes are left out.
  std::map<KeySym, KeyCode> base_level_keys(const XkbDescRec& map, int group, unsigned active_mods) const;
  // Makes every symbol reachable through a spare code, in one mapping change; the caller
  // keeps the symbols within the number of spare codes.
  std::expected<void, std::string> bind(const std::set<KeySym>& symbols);
  // Sets the spare codes' symbols (NoSymbol clears one) in a single request that rewrites
  // the keys in between exactly as they are.
  std::expected<void, std::string> change_spare_keys(const std::map<KeyCode, KeySym>& symbols);
  // Waits until the target has had time to read every key posted through the current binding.
  void settle() const;

  x11::Connection connection_;
  std::vector<KeyCode> held_;
  Clock::time_point backlog_until_ = Clock::now();

  std::optional<std::vector<KeyCode>> spare_;  // found on first use
  std::map<KeyCode, KeySym> binding_;           // spare codes that carry a symbol now
  std::optional<Clock::time_point> last_bound_post_;
};

XTestSynth::~XTestSynth() {
  Events releases;
  for (const KeyCode code : held_) releases.emplace_back(code, false);
  if (!releases.empty() && post(releases)) add_backlog(releases.size());
  held_.clear();

  std::this_thread::sleep_until(backlog_until_);
  if (!binding_.empty()) {
    settle();
    std::map<KeyCode, KeySym> cleared;
    for (const auto& [code, symbol] : binding_) cleared[code] = NoSymbol;
    (void)change_spare_keys(cleared);
  }
}

std::expected<KeyCode, std::string> XTestSynth::code_for(VirtualKey key) {
  const KeySym symbol = key_symbol(key);
  if (const KeyCode code = XKeysymToKeycode(display(), symbol); code != 0) return code;
  // A layout without the key (a Latin "v" on some layouts): lend it a spare code.
  if (auto bound = bind({symbol}); !bound) return std::unexpected(bound.error());
  for (const auto& [code, bound_symbol] : binding_) {
    if (bound_symbol == symbol) return code;
  }
  return std::unexpected(fmt::format("no key code for the key {}", static_cast<int>(key)));
}

InputResult XTestSynth::post(const Events& events) {
  x11::ErrorTrap trap(display());
  bool uses_binding = false;
  for (const auto& [code, press] : events) {
    if (!XTestFakeKeyEvent(display(), code, press ? True : False, CurrentTime)) {
      return std::unexpected(std::string("the X server refused a synthetic key event"));
    }
    uses_binding = uses_binding || binding_.contains(code);
  }
  const int error = trap.sync();
  if (uses_binding) last_bound_post_ = Clock::now();
  if (error != 0) return std::unexpected(fmt::format("key event refused: {}", x11::error_text(display(), error)));
  return {};
}

void XTestSynth::add_backlog(std::size_t events) {
  backlog_until_ = std::max(backlog_until_, Clock::now()) + events * kBacklogPerEvent;
}

InputResult XTestSynth::key_down(VirtualKey key) {
  auto code = code_for(key);
  if (!code) return std::unexpected(code.error());
  if (auto posted = post({{*code, true}}); !posted) return posted;
  add_backlog(1);
  if (std::find(held_.begin(), held_.end(), *code) == held_.end()) held_.push_back(*code);
  return {};
}

InputResult XTestSynth::key_up(VirtualKey key) {
  auto code = code_for(key);
  if (!code) return std::unexpected(code.error());
  if (auto posted = post({{*code, false}}); !posted) return posted;
  add_backlog(1);
  std::erase(held_, *code);
  return {};
}

InputResult XTestSynth::click(VirtualKey key) {
  auto code = code_for(key);
  if (!code) return std::unexpected(code.error());
  if (auto posted = post({{*code, true}, {*code, false}}); !posted) return posted;
  add_backlog(2);
  return {};
}

InputResult XTestSynth::type_text(std::string_view text) {
  const auto code_points = decode_utf8(text);
  if (!code_points) return std::unexpected(std::string("the text is not valid UTF-8"));
  if (code_points->empty()) return {};
  // Spare codes are needed only for symbols that no key offers.
  auto spare_found = find_spare_codes();
  const std::size_t spare_count = spare_found ? spare_->size() : 0;

  XkbStateRec state{};
  if (XkbGetState(display(), XkbUseCoreKbd, &state) != Success) {
    return std::unexpected(std::string("cannot read the keyboard state"));
  }
  const auto map = fetch_map(display(), XkbKeyTypesMask | XkbKeySymsMask);
  if (!map) return std::unexpected(std::string("cannot read the keyboard mapping"));
  // Caps Lock is released while the keys go out (below), so it does not count here.
  const std::map<KeySym, KeyCode> base = base_level_keys(*map, state.group, state.mods & ~LockMask);

  std::vector<KeySym> symbols;
  symbols.reserve(code_points->size());
  for (const char32_t cp : *code_points) symbols.push_back(symbol_for(cp));

  for (std::size_t start = 0; start < symbols.size();) {
    // The longest run from here whose symbols off the keyboard fit into the spare codes.
    std::set<KeySym> lent;
    std::size_t end = start;
    for (; end < symbols.size(); ++end) {
      const KeySym symbol = symbols[end];
      if (base.contains(symbol) || lent.contains(symbol)) continue;
      if (lent.size() == spare_count) break;
      lent.insert(symbol);
    }
    if (end == start) return std::unexpected(spare_found ? std::string("no spare key code is free") : spare_found.error());
    if (auto bound = bind(lent); !bound) return bound;

    std::map<KeySym, KeyCode> code_of = base;
    for (const auto& [code, symbol] : binding_) code_of[symbol] = code;
    Events events;
    events.reserve(2 * (end - start));
    for (std::size_t i = start; i < end; ++i) {
      const KeyCode code = code_of.at(symbols[i]);
      events.emplace_back(code, true);
      events.emplace_back(code, false);
    }

    // Caps Lock would turn letters into capitals. Every event carries the lock state of the
    // moment the server generates it, so releasing the lock around the keys and locking it
    // again right after changes nothing else.
    const bool caps_locked = (state.locked_mods & LockMask) != 0;
    if (caps_locked) XkbLockModifiers(display(), XkbUseCoreKbd, LockMask, 0);
    auto posted = post(events);
    if (caps_locked) {
      XkbLockModifiers(display(), XkbUseCoreKbd, LockMask, LockMask);
      XSync(display(), False);
    }
    if (!posted) return posted;
    start = end;
  }
  add_backlog(2 * ((code_points->size() + kCharactersPerTextEvent - 1) / kCharactersPerTextEvent));
  return {};
}

std::expected<void, std::string> XTestSynth::find_spare_codes() {
  if (spare_) return {};
  const auto map = fetch_map(display(), XkbKeySymsMask | XkbModifierMapMask | XkbKeyActionsMask);
  if (!map || !map->map || !map->server) return std::unexpected(std::string("cannot read the keyboard mapping"));
  std::vector<KeyCode> spare;
  // From the top down: the highest codes are the least likely to be keys someone presses.
  for (int code = map->max_key_code; code >= map->min_key_code; --code) {
    const bool empty = XkbKeyNumGroups(map.get(), code) == 0 && map->map->modmap[code] == 0 &&
                       !XkbKeyHasActions(map.get(), code);
    if (empty) spare.push_back(static_cast<KeyCode>(code));
  }
  if (spare.empty()) return std::unexpected(std::string("the keyboard mapping has no spare key codes to type with"));
  spare_ = std::move(spare);
  return {};
}

std::map<KeySym, KeyCode> XTestSynth::base_level_keys(const XkbDescRec& map, int group, unsigned active_mods) const {
  std::map<KeySym, KeyCode> keys;
  auto* desc = const_cast<XkbDescPtr>(&map);
  for (int code = map.min_key_code; code <= map.max_key_code; ++code) {
    if (binding_.contains(static_cast<KeyCode>(code))) continue;
    // Keys with fewer groups wrap into one of theirs; leaving them out keeps the rule simple.
    if (group >= XkbKeyNumGroups(desc, code)) continue;
    // A modifier the key's type looks at (Shift held past the wait, Num Lock on a keypad key)
    // would pick another level.
    if ((XkbKeyKeyType(desc, code, group)->mods.mask & active_mods) != 0) continue;
    const KeySym symbol = XkbKeySymEntry(desc, code, 0, group);
    if (symbol != NoSymbol) keys.emplace(symbol, static_cast<KeyCode>(code));
  }
  return keys;
}

std::expected<void, std::string> XTestSynth::bind(const std::set<KeySym>& symbols) {
  std::set<KeySym> missing = symbols;
  for (const auto& [code, symbol] : binding_) missing.erase(symbol);
  if (missing.empty()) return {};
  if (auto found = find_spare_codes(); !found) return found;

  std::vector<KeyCode> free_codes;
  for (const KeyCode code : *spare_) {
    if (!binding_.contains(code)) free_codes.push_back(code);
  }
  if (free_codes.size() < missing.size()) {
    // Codes lent to symbols a moment ago are taken back only once the target has read them.
    settle();
    for (const KeyCode code : *spare_) {
      if (free_codes.size() >= missing.size()) break;
      const auto it = binding_.find(code);
      if (it != binding_.end() && !symbols.contains(it->second)) free_codes.push_back(code);
    }
  }
  if (free_codes.size() < missing.size()) return std::unexpected(std::string("not enough spare key codes"));

  std::map<KeyCode, KeySym> change;
  auto next = free_codes.begin();
  for (const KeySym symbol : missing) change[*next++] = symbol;
  auto changed = change_spare_keys(change);
  if (!changed) return changed;
  for (const auto& [code, symbol] : change) binding_[code] = symbol;
  return {};
}

std::expected<void, std::string> XTestSynth::change_spare_keys(const std::map<KeyCode, KeySym>& symbols) {
  if (symbols.empty()) return {};
  const auto map = fetch_map(display(), XkbKeyTypesMask | XkbKeySymsMask);
  if (!map) return std::unexpected(std::string("cannot read the keyboard mapping"));
  for (const auto& [code, symbol] : symbols) {
    if (symbol == NoSymbol) {
      XkbChangeTypesOfKey(map.get(), code, 0, XkbGroup1Mask, nullptr, nullptr);
      continue;
    }
    // One level: neither Shift nor Lock can change what the key types.
    int types[XkbNumKbdGroups] = {XkbOneLevelIndex};
    KeySym* syms = nullptr;
    if (XkbChangeTypesOfKey(map.get(), code, 1, XkbGroup1Mask, types, nullptr) == Success) {
      syms = XkbResizeKeySyms(map.get(), code, 1);
    }
    if (!syms) return std::unexpected(std::string("cannot change the keyboard mapping"));
    syms[0] = symbol;
  }
  XkbMapChangesRec changes{};
  changes.changed = XkbKeySymsMask;
  changes.first_key_sym = symbols.begin()->first;
  changes.num_key_syms = static_cast<unsigned char>(symbols.rbegin()->first - symbols.begin()->first + 1);
  x11::ErrorTrap trap(display());
  const bool sent = XkbChangeMap(display(), map.get(), &changes);
  if (const int error = trap.sync(); !sent || error != 0) {
    return std::unexpected(fmt::format("cannot change the keyboard mapping: {}", x11::error_text(display(), error)));
  }
  return {};
}

void XTestSynth::settle() const {
  if (last_bound_post_) std::this_thread::sleep_until(*last_bound_post_ + kSpareBindingSettle);
}

}  // namespace

struct X11KeyboardInput::State {
  explicit State(x11::Connection c) : connection(std::move(c)) {}
  std::mutex mutex;
  x11::Connection connection;
};

std::expected<std::unique_ptr<X11KeyboardInput>, std::string> X11KeyboardInput::open() {
  auto connection = x11::Connection::open();
  if (!connection) return std::unexpected(connection.error());
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(connection->get(), &opcode, &event, &error, &major, &minor)) {
    return std::unexpected(std::string("the X display has no keyboard extension"));
  }
  return std::unique_ptr<X11KeyboardInput>(new X11KeyboardInput(std::make_unique<State>(std::move(*connection))));
}

X11KeyboardInput::X11KeyboardInput(std::unique_ptr<State> state) : state_(std::move(state)) {}
X11KeyboardInput::~X11KeyboardInput() = default;

std::expected<std::unique_ptr<InputSynth>, std::string> X11KeyboardInput::create_synth() {
  auto connection = x11::Connection::open();
  if (!connection) return std::unexpected(connection.error());
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(connection->get(), &event, &error, &major, &minor)) {
    return std::unexpected(std::string("the X display has no XTest extension"));
  }
  int opcode = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
  if (!XkbQueryExtension(connection->get(), &opcode, &event, &error, &xkb_major, &xkb_minor)) {
    return std::unexpected(std::string("the X display has no keyboard extension"));
  }
  return std::make_unique<XTestSynth>(std::move(*connection));
}

std::uint32_t X11KeyboardInput::modifier_flags() {
  std::lock_guard lock(state_->mutex);
  Display* display = state_->connection.get();
  x11::ErrorTrap trap(display);
  XkbStateRec state{};
  if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return 0;
  // The keys held down, not the locked modifiers: Caps Lock or Num Lock hold nothing up.
  const unsigned held = state.base_mods;
  std::uint32_t flags = 0;
  if (held & ShiftMask) flags |= kModifierShift;
  if (held & ControlMask) flags |= kModifierControl;
  if (held & Mod1Mask) flags |= kModifierAlt;
  if (held & Mod4Mask) flags |= kModifierCommand;
  return flags;
}

}  // namespace tervo

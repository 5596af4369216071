/*
 * Parses, checks and prints keyboard shortcuts written as text like "control+alt+KeyK", over a
 * fixed key table that pairs W3C code names with XKB key names. A key is its index in kKeys, and
 * make_shortcut packs the modifier bits and that index into one identifier, so the table's order
 * is part of every identifier. parse_shortcut turns text into modifiers and a key,
 * validate_shortcut adds the application's rules on top, and canonical_text prints a parsed
 * shortcut back in a fixed form. key_code, xkb_key_name, key_of_xkb_name and key_writes translate
 * between indices, code names and XKB names for the rest of the program.
 */
#include "shortcut/shortcut.h"

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

#include <fmt/format.h>

namespace tervo {
namespace {

// The W3C UI Events KeyboardEvent code values that a desktop keyboard can produce, each with the
// XKB name of its place on the keyboard ("AC01" is the key right of CapsLock, which prints A on
// a US keyboard and Q on a French one): a code names a physical key, and so does an XKB key
// name, whatever the layout prints on it. Left out: the legacy names (among them "Super" and
// "Hyper", which would read as a key where a modifier word is meant) and the Fn keys.
struct KeyEntry {
  std::string_view code;
  std::string_view xkb;  // empty: X gives the key no place of its own
  bool writes = false;   // a writing key: its cap is what the layout prints on it
};

// The index of an entry is the key value stored in ParsedShortcut: KeyA is 0, KeyB 1, Enter 57.
constexpr KeyEntry kKeys[] = {
    {"KeyA", "AC01", true},
    {"KeyB", "AB05", true},
    {"KeyC", "AB03", true},
    {"KeyD", "AC03", true},
    {"KeyE", "AD03", true},
    {"KeyF", "AC04", true},
    {"KeyG", "AC05", true},
    {"KeyH", "AC06", true},
    {"KeyI", "AD08", true},
    {"KeyJ", "AC07", true},
    {"KeyK", "AC08", true},
    {"KeyL", "AC09", true},
    {"KeyM", "AB07", true},
    {"KeyN", "AB06", true},
    {"KeyO", "AD09", true},
    {"KeyP", "AD10", true},
    {"KeyQ", "AD01", true},
    {"KeyR", "AD04", true},
    {"KeyS", "AC02", true},
    {"KeyT", "AD05", true},
    {"KeyU", "AD07", true},
    {"KeyV", "AB04", true},
    {"KeyW", "AD02", true},
    {"KeyX", "AB02", true},
    {"KeyY", "AD06", true},
    {"KeyZ", "AB01", true},
    {"Digit0", "AE10", true},
    {"Digit1", "AE01", true},
    {"Digit2", "AE02", true},
    {"Digit3", "AE03", true},
    {"Digit4", "AE04", true},
    {"Digit5", "AE05", true},
    {"Digit6", "AE06", true},
    {"Digit7", "AE07", true},
    {"Digit8", "AE08", true},
    {"Digit9", "AE09", true},
    {"Backquote", "TLDE", true},
    {"Backslash", "BKSL", true},
    {"BracketLeft", "AD11", true},
    {"BracketRight", "AD12", true},
    {"Comma", "AB08", true},
    {"Equal", "AE12", true},
    {"IntlBackslash", "LSGT", true},
    {"IntlRo", "AB11", true},
    {"IntlYen", "AE13", true},
    {"Minus", "AE11", true},
    {"Period", "AB09", true},
    {"Quote", "AC11", true},
    {"Semicolon", "AC10", true},
    {"Slash", "AB10", true},
    {"AltLeft", "LALT"},
    {"AltRight", "RALT"},
    {"Backspace", "BKSP"},
    {"CapsLock", "CAPS"},
    {"ContextMenu", "COMP"},
    {"ControlLeft", "LCTL"},
    {"ControlRight", "RCTL"},
    {"Enter", "RTRN"},
    {"MetaLeft", "LWIN"},
    {"MetaRight", "RWIN"},
    {"ShiftLeft", "LFSH"},
    {"ShiftRight", "RTSH"},
    {"Space", "SPCE"},
    {"Tab", "TAB"},
    {"Delete", "DELE"},
    {"End", "END"},
    {"Help", "HELP"},
    {"Home", "HOME"},
    {"Insert", "INS"},
    {"PageDown", "PGDN"},
    {"PageUp", "PGUP"},
    {"ArrowDown", "DOWN"},
    {"ArrowLeft", "LEFT"},
    {"ArrowRight", "RGHT"},
    {"ArrowUp", "UP"},
    {"NumLock", "NMLK"},
    {"Numpad0", "KP0"},
    {"Numpad1", "KP1"},
    {"Numpad2", "KP2"},
    {"Numpad3", "KP3"},
    {"Numpad4", "KP4"},
    {"Numpad5", "KP5"},
    {"Numpad6", "KP6"},
    {"Numpad7", "KP7"},
    {"Numpad8", "KP8"},
    {"Numpad9", "KP9"},
    {"NumpadAdd", "KPAD"},
    {"NumpadDecimal", "KPDL"},
    {"NumpadDivide", "KPDV"},
    {"NumpadEnter", "KPEN"},
    {"NumpadEqual", "KPEQ"},
    {"NumpadMultiply", "KPMU"},
    {"NumpadSubtract", "KPSU"},
    {"Escape", "ESC"},
    {"F1", "FK01"},
    {"F2", "FK02"},
    {"F3", "FK03"},
    {"F4", "FK04"},
    {"F5", "FK05"},
    {"F6", "FK06"},
    {"F7", "FK07"},
    {"F8", "FK08"},
    {"F9", "FK09"},
    {"F10", "FK10"},
    {"F11", "FK11"},
    {"F12", "FK12"},
    {"F13", "FK13"},
    {"F14", "FK14"},
    {"F15", "FK15"},
    {"F16", "FK16"},
    {"F17", "FK17"},
    {"F18", "FK18"},
    {"F19", "FK19"},
    {"F20", "FK20"},
    {"F21", "FK21"},
    {"F22", "FK22"},
    {"F23", "FK23"},
    {"F24", "FK24"},
    {"PrintScreen", "PRSC"},
    {"ScrollLock", "SCLK"},
    {"Pause", "PAUS"},
    {"AudioVolumeDown", "VOL-"},
    {"AudioVolumeMute", "MUTE"},
    {"AudioVolumeUp", "VOL+"},
    {"MediaPlayPause", "I172"},
    {"MediaStop", "I174"},
    {"MediaTrackNext", "I171"},
    {"MediaTrackPrevious", "I173"},
    // Appended, never inserted: a shortcut's identifier is built from its key's index here.
    {"Convert", "HENK"},
    {"KanaMode", "HKTG"},
    {"Lang1", "HNGL"},
    {"Lang2", "HJCV"},
    {"Lang3", "KATA"},
    {"Lang4", "HIRA"},
    // X's key names give the Zenkaku/Hankaku key the place of Backquote.
    {"Lang5", ""},
    {"NonConvert", "MUHE"},
    {"NumpadComma", "I129"},
    {"BrowserBack", "I166"},
    {"BrowserFavorites", "I164"},
    {"BrowserForward", "I167"},
    {"BrowserHome", "I180"},
    {"BrowserRefresh", "I181"},
    {"BrowserSearch", "I225"},
    {"BrowserStop", "STOP"},
    {"Eject", "I169"},
    {"LaunchApp1", "I165"},
    {"LaunchApp2", "I148"},
    {"LaunchMail", "I163"},
    {"MediaSelect", "I234"},
    {"Power", "POWR"},
    {"Sleep", "I150"},
    {"WakeUp", "I151"},
};
// Keys are held as std::uint8_t, so the table must stay under 256 entries for every index to fit.
static_assert(std::size(kKeys) < 256);

// Built at compile time, so key_code and key_from_name search a plain array of code names.
constexpr auto kKeyCodeNames = [] {
  std::array<std::string_view, std::size(kKeys)> names{};
  for (size_t i = 0; i < names.size(); ++i) names[i] = kKeys[i].code;
  return names;
}();

// Folds only ASCII A to Z, so "KEYA" matches "KeyA"; any other byte must match exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Strips the six ASCII whitespace characters from both ends, without depending on the locale.
std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Several words share one bit: ctrl and control, option and alt, and every cmd or command word
// gives super. With no branch on the platform, "CmdOrCtrl+K" always parses as super+KeyK.
std::optional<std::uint32_t> modifier_bit(std::string_view word) {
  struct Word {
    std::string_view text;
    std::uint32_t bit;
  };
  static constexpr Word kWords[] = {
      {"shift", kShortcutShift},        {"control", kShortcutControl},       {"ctrl", kShortcutControl},
      {"alt", kShortcutAlt},            {"option", kShortcutAlt},            {"super", kShortcutSuper},
      {"cmd", kShortcutSuper},          {"command", kShortcutSuper},         {"cmdorctrl", kShortcutSuper},
      {"cmdorcontrol", kShortcutSuper}, {"commandorctrl", kShortcutSuper},   {"commandorcontrol", kShortcutSuper},
  };
  for (const auto& w : kWords) {
    if (equals_ignoring_case(word, w.text)) return w.bit;
  }
  return std::nullopt;
}

// A key name: a code name in any letter case, or one of the short forms: a single letter or
// digit, "Esc", "Return", "NumN".
std::optional<std::uint8_t> key_from_name(std::string_view name) {
  // Code names match in any letter case, so "keya" and "KEYA" both give index 0.
  for (size_t i = 0; i < kKeyCodeNames.size(); ++i) {
    if (equals_ignoring_case(name, kKeyCodeNames[i])) return static_cast<std::uint8_t>(i);
  }
  if (name.size() == 1) {
    const char c = name[0];
    // A single letter maps to its Key code in either case, e.g. "q" gives KeyQ. Any other single
    // character, such as "/", is refused, so "Slash" has to be spelled out.
    if (c >= 'a' && c <= 'z') return key_code(fmt::format("Key{}", static_cast<char>(c - 'a' + 'A')));
    if (c >= 'A' && c <= 'Z') return key_code(fmt::format("Key{}", c));
    if (c >= '0' && c <= '9') return key_code(fmt::format("Digit{}", c));
    return std::nullopt;
  }
  if (equals_ignoring_case(name, "esc")) return key_code("Escape");
  if (equals_ignoring_case(name, "return")) return key_code("Enter");
  // Num0 to Num9 in any case: "num5" gives Numpad5, while "Num10" fails because it is five
  // characters long.
  if (name.size() == 4 && equals_ignoring_case(name.substr(0, 3), "num") && name[3] >= '0' && name[3] <= '9') {
    return key_code(fmt::format("Numpad{}", name[3]));
  }
  return std::nullopt;
}

// Combinations that validate_shortcut refuses. Each is parsed again and compared on every check,
// so each must stay a text that parses.
constexpr std::string_view kReserved[] = {
    "super+Space",        "control+Space",      "control+alt+Space",  "alt+super+Space",
    "control+super+Space", "shift+super+Digit3", "shift+super+Digit4", "shift+super+Digit5",
    "shift+super+Digit6", "control+super+KeyQ", "shift+super+KeyQ",
};

}  // namespace

std::span<const std::string_view> key_code_names() { return kKeyCodeNames; }

// A key past the table gives an empty name, the same as Lang5, which has no place of its own.
std::string_view xkb_key_name(std::uint8_t key) { return key < std::size(kKeys) ? kKeys[key].xkb : std::string_view(); }

// An empty name is refused first, because it would otherwise match Lang5's empty entry. Of several
// entries with a name, the first one wins.
std::optional<std::uint8_t> key_of_xkb_name(std::string_view name) {
  if (name.empty()) return std::nullopt;
  for (size_t i = 0; i < std::size(kKeys); ++i) {
    if (kKeys[i].xkb == name) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

bool key_writes(std::uint8_t key) { return key < std::size(kKeys) && kKeys[key].writes; }

// Exact, case-sensitive match, unlike key_from_name: "keya" gives nullopt here.
std::optional<std::uint8_t> key_code(std::string_view code_name) {
  const auto it = std::find(kKeyCodeNames.begin(), kKeyCodeNames.end(), code_name);
  if (it == kKeyCodeNames.end()) return std::nullopt;
  return static_cast<std::uint8_t>(it - kKeyCodeNames.begin());
}

// Modifiers go from bit 16 up and the key takes the low byte, so a shortcut with no modifiers on
// Enter has identifier 57.
ParsedShortcut make_shortcut(std::uint32_t modifiers, std::uint8_t key) {
  return ParsedShortcut{modifiers, (modifiers << 16) | key, key};
}

std::optional<ParsedShortcut> parse_shortcut(std::string_view text) {
  std::vector<std::string_view> tokens;
  // Splitting on every '+' yields one more token than there are separators. "ctrl+" gives "ctrl"
  // and "", and "+" gives two empty tokens; both fail below, so a plus key cannot be written.
  for (size_t start = 0;;) {
    const size_t plus = text.find('+', start);
    tokens.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // A lone token is not trimmed, so " KeyA" fails while "ctrl+ KeyA" parses.
  if (tokens.size() > 1) {
    for (auto& token : tokens) token = trim(token);
  }

  std::uint32_t modifiers = 0;
  // Every token but the last must be a modifier word. Repeats set the same bit, so
  // "ctrl+control+K" gives the same shortcut as "control+KeyK".
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i].empty()) return std::nullopt;
    // A key name before the last token, or an unknown word, makes the text invalid.
    auto bit = modifier_bit(tokens[i]);
    if (!bit) return std::nullopt;
    modifiers |= *bit;
  }
  if (tokens.back().empty()) return std::nullopt;
  auto key = key_from_name(tokens.back());
  if (!key) return std::nullopt;
  return make_shortcut(modifiers, *key);
}

// Prints shift, control, alt and super in that fixed order, with full words and the code name:
// "Alt+Shift+q" prints "shift+alt+KeyQ".
std::string canonical_text(const ParsedShortcut& shortcut) {
  std::string text;
  if (shortcut.modifiers & kShortcutShift) text += "shift+";
  if (shortcut.modifiers & kShortcutControl) text += "control+";
  if (shortcut.modifiers & kShortcutAlt) text += "alt+";
  if (shortcut.modifiers & kShortcutSuper) text += "super+";
  if (shortcut.key < kKeyCodeNames.size()) text += kKeyCodeNames[shortcut.key];
  return text;
}

std::optional<ParsedShortcut> validate_shortcut(std::string_view text) {
  auto parsed = parse_shortcut(text);
  if (!parsed) return std::nullopt;
  // A successful parse always yields an index inside the table, so this lookup stays in range.
  const std::string_view key = kKeyCodeNames[parsed->key];

  // Reads the number after a leading F: "F12" gives 12, while "F" and "Fx" give 0, so those keys
  // fall to the modifier rules.
  const auto function_key = [](std::string_view k) {
    if (k.size() < 2 || k[0] != 'F') return 0;
    int n = 0;
    for (char c : k.substr(1)) {
      if (c < '0' || c > '9') return 0;
      n = n * 10 + (c - '0');
    }
    return n;
  }(key);
  // F1 to F20 pass with any modifiers, even none. Every other key, F21 to F24 among them, needs
  // these rules: Escape is never allowed, a key with no modifiers never, and one modifier only
  // with Space. So "shift+KeyA" fails, while "shift+Space" and "control+shift+KeyA" pass.
  if (!(function_key >= 1 && function_key <= 20)) {
    if (key == "Escape") return std::nullopt;
    const int count = std::popcount(parsed->modifiers);
    if (count == 0) return std::nullopt;
    if (count == 1 && key != "Space") return std::nullopt;
  }
  // Entries are compared after parsing, so "Ctrl+space" is caught as "control+Space"; function
  // keys are checked here too.
  for (auto reserved : kReserved) {
    if (parse_shortcut(reserved) == parsed) return std::nullopt;
  }
  return parsed;
}

}  // namespace tervo

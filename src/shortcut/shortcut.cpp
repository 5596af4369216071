#include "shortcut/shortcut.h"

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

#include <fmt/format.h>

namespace tervo {
namespace {

// The W3C UI Events KeyboardEvent code values that a desktop keyboard can produce and X names
// with a key symbol. Left out: the legacy names (among them "Super" and "Hyper", which would
// read as a key where a modifier word is meant), and the numpad and Fn keys that X has no key
// symbol for.
constexpr auto kKeyCodeNames = std::to_array<std::string_view>({
    "KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI", "KeyJ", "KeyK", "KeyL", "KeyM",
    "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR", "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ",
    "Digit0", "Digit1", "Digit2", "Digit3", "Digit4", "Digit5", "Digit6", "Digit7", "Digit8", "Digit9",
    "Backquote", "Backslash", "BracketLeft", "BracketRight", "Comma", "Equal", "IntlBackslash", "IntlRo",
    "IntlYen", "Minus", "Period", "Quote", "Semicolon", "Slash",
    "AltLeft", "AltRight", "Backspace", "CapsLock", "ContextMenu", "ControlLeft", "ControlRight", "Enter",
    "MetaLeft", "MetaRight", "ShiftLeft", "ShiftRight", "Space", "Tab",
    "Delete", "End", "Help", "Home", "Insert", "PageDown", "PageUp",
    "ArrowDown", "ArrowLeft", "ArrowRight", "ArrowUp",
    "NumLock", "Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4", "Numpad5", "Numpad6", "Numpad7",
    "Numpad8", "Numpad9", "NumpadAdd", "NumpadDecimal", "NumpadDivide", "NumpadEnter", "NumpadEqual",
    "NumpadMultiply", "NumpadSubtract",
    "Escape", "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12", "F13", "F14",
    "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24",
    "PrintScreen", "ScrollLock", "Pause",
    "AudioVolumeDown", "AudioVolumeMute", "AudioVolumeUp", "MediaPlayPause", "MediaStop", "MediaTrackNext",
    "MediaTrackPrevious",
    // Appended, never inserted: a shortcut's identifier is built from its key's index here.
    "Convert", "KanaMode", "Lang1", "Lang2", "Lang3", "Lang4", "Lang5", "NonConvert", "NumpadComma",
    "BrowserBack", "BrowserFavorites", "BrowserForward", "BrowserHome", "BrowserRefresh", "BrowserSearch",
    "BrowserStop", "Eject", "LaunchApp1", "LaunchApp2", "LaunchMail", "MediaSelect", "Power", "Sleep", "WakeUp",
});
static_assert(kKeyCodeNames.size() < 256);

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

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
  for (size_t i = 0; i < kKeyCodeNames.size(); ++i) {
    if (equals_ignoring_case(name, kKeyCodeNames[i])) return static_cast<std::uint8_t>(i);
  }
  if (name.size() == 1) {
    const char c = name[0];
    if (c >= 'a' && c <= 'z') return key_code(fmt::format("Key{}", static_cast<char>(c - 'a' + 'A')));
    if (c >= 'A' && c <= 'Z') return key_code(fmt::format("Key{}", c));
    if (c >= '0' && c <= '9') return key_code(fmt::format("Digit{}", c));
    return std::nullopt;
  }
  if (equals_ignoring_case(name, "esc")) return key_code("Escape");
  if (equals_ignoring_case(name, "return")) return key_code("Enter");
  if (name.size() == 4 && equals_ignoring_case(name.substr(0, 3), "num") && name[3] >= '0' && name[3] <= '9') {
    return key_code(fmt::format("Numpad{}", name[3]));
  }
  return std::nullopt;
}

constexpr std::string_view kReserved[] = {
    "super+Space",        "control+Space",      "control+alt+Space",  "alt+super+Space",
    "control+super+Space", "shift+super+Digit3", "shift+super+Digit4", "shift+super+Digit5",
    "shift+super+Digit6", "control+super+KeyQ", "shift+super+KeyQ",
};

}  // namespace

std::span<const std::string_view> key_code_names() { return kKeyCodeNames; }

std::optional<std::uint8_t> key_code(std::string_view code_name) {
  const auto it = std::find(kKeyCodeNames.begin(), kKeyCodeNames.end(), code_name);
  if (it == kKeyCodeNames.end()) return std::nullopt;
  return static_cast<std::uint8_t>(it - kKeyCodeNames.begin());
}

ParsedShortcut make_shortcut(std::uint32_t modifiers, std::uint8_t key) {
  return ParsedShortcut{modifiers, (modifiers << 16) | key, key};
}

std::optional<ParsedShortcut> parse_shortcut(std::string_view text) {
  std::vector<std::string_view> tokens;
  for (size_t start = 0;;) {
    const size_t plus = text.find('+', start);
    tokens.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (tokens.size() > 1) {
    for (auto& token : tokens) token = trim(token);
  }

  std::uint32_t modifiers = 0;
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
  const std::string_view key = kKeyCodeNames[parsed->key];

  const auto function_key = [](std::string_view k) {
    if (k.size() < 2 || k[0] != 'F') return 0;
    int n = 0;
    for (char c : k.substr(1)) {
      if (c < '0' || c > '9') return 0;
      n = n * 10 + (c - '0');
    }
    return n;
  }(key);
  if (!(function_key >= 1 && function_key <= 20)) {
    if (key == "Escape") return std::nullopt;
    const int count = std::popcount(parsed->modifiers);
    if (count == 0) return std::nullopt;
    if (count == 1 && key != "Space") return std::nullopt;
  }
  for (auto reserved : kReserved) {
    if (parse_shortcut(reserved) == parsed) return std::nullopt;
  }
  return parsed;
}

}  // namespace tervo

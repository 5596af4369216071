#pragma once

// Shortcut texts: tokens joined by "+", modifier words first, the key's W3C KeyboardEvent code
// name last ("shift+alt+Space"). Words and key names match in any letter case; the canonical
// text writes "shift", "control", "alt", "super" in that order, then the code name.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tervo {

// Modifier bits of a parsed shortcut.
inline constexpr std::uint32_t kShortcutShift = 1u << 0;
inline constexpr std::uint32_t kShortcutControl = 1u << 1;
inline constexpr std::uint32_t kShortcutAlt = 1u << 2;
inline constexpr std::uint32_t kShortcutSuper = 1u << 3;

// A shortcut as the global-shortcut service knows it: modifiers, the key (an index into
// key_code_names()) and the identifier derived from the two.
struct ParsedShortcut {
  std::uint32_t modifiers = 0;
  std::uint32_t id = 0;
  std::uint8_t key = 0;
  friend bool operator==(const ParsedShortcut&, const ParsedShortcut&) = default;
};

// The W3C code names this application knows, indexed by ParsedShortcut::key.
std::span<const std::string_view> key_code_names();
std::optional<std::uint8_t> key_code(std::string_view code_name);

// The XKB name of the key's place on the keyboard ("AC01" for KeyA, whatever the layout prints
// there); empty when X names no such place.
std::string_view xkb_key_name(std::uint8_t key);
// The key at a place named by XKB; none for a place that no key code of ours names.
std::optional<std::uint8_t> key_of_xkb_name(std::string_view name);
// Whether the key writes a character (letters, digits, punctuation), so that its cap is what
// the keyboard layout prints on it rather than the key's name.
bool key_writes(std::uint8_t key);

// A shortcut from modifiers and a key code index.
ParsedShortcut make_shortcut(std::uint32_t modifiers, std::uint8_t key);

// Parses the text form; none when it is not a shortcut at all.
std::optional<ParsedShortcut> parse_shortcut(std::string_view text);

// The canonical text, e.g. "shift+alt+Space".
std::string canonical_text(const ParsedShortcut& shortcut);

// The shortcut when the text is allowed as the main shortcut, else none.
std::optional<ParsedShortcut> validate_shortcut(std::string_view text);

inline constexpr std::string_view kDefaultShortcut = "shift+alt+Space";

}  // namespace tervo

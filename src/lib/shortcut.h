#pragma once

#include <cstdint>

namespace tervo {

// Modifier bits of a parsed shortcut.
inline constexpr std::uint32_t kShortcutShift = 1u << 0;
inline constexpr std::uint32_t kShortcutControl = 1u << 1;
inline constexpr std::uint32_t kShortcutAlt = 1u << 2;
inline constexpr std::uint32_t kShortcutSuper = 1u << 3;

// A shortcut as the global-shortcut service knows it: modifiers, the key (an index into the
// table of key code names) and the identifier the service derives from the two.
struct ParsedShortcut {
  std::uint32_t modifiers = 0;
  std::uint32_t id = 0;
  std::uint8_t key = 0;
  friend bool operator==(const ParsedShortcut&, const ParsedShortcut&) = default;
};

}  // namespace tervo

#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tervo {

// Keys by their macOS virtual key codes, which the rest of the application speaks. Help sits
// where PC keyboards have Insert; Delete is Backspace, ForwardDelete the key that deletes
// after the cursor.
enum class VirtualKey : std::uint16_t {
  V = 9,
  Return = 36,
  Delete = 51,
  Command = 55,
  Shift = 56,
  Help = 114,
  ForwardDelete = 117,
  LeftArrow = 123,
};

// Held modifier keys, as event-flag bits.
inline constexpr std::uint32_t kModifierShift = 0x20000;
inline constexpr std::uint32_t kModifierControl = 0x40000;
inline constexpr std::uint32_t kModifierAlt = 0x80000;
inline constexpr std::uint32_t kModifierCommand = 0x100000;
inline constexpr std::uint32_t kModifierMask = 0x1E0000;

// A keyboard-input synthesiser for one action. Destroying it lets go of every key it still
// holds and returns once the system has taken every event it posted.
class InputSynth {
 public:
  virtual ~InputSynth() = default;
  virtual std::expected<void, std::string> key_down(VirtualKey key) = 0;
  virtual std::expected<void, std::string> key_up(VirtualKey key) = 0;
  virtual std::expected<void, std::string> click(VirtualKey key) = 0;
  // Types the text exactly as given, whatever the keyboard layout or lock state.
  virtual std::expected<void, std::string> type_text(std::string_view text) = 0;
};

class KeyboardInput {
 public:
  virtual ~KeyboardInput() = default;
  // A new synthesiser, or the reason there is none.
  virtual std::expected<std::unique_ptr<InputSynth>, std::string> create_synth() = 0;
  // The modifier keys the user holds now (kModifier* bits).
  virtual std::uint32_t modifier_flags() = 0;
  // Whether any other key is down now. Where a global shortcut grabs the keyboard while its key
  // is down (X11), keys sent meanwhile go to the grab instead of the focused window.
  virtual bool key_held() = 0;
};

}  // namespace tervo

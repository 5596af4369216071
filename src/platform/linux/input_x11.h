#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "platform/input_synth.h"

namespace tervo {

// Synthetic keyboard input through the XTest extension, and the held modifiers from the
// keyboard extension's state. Each synthesiser has an X connection of its own.
//
// Keys by macOS code: Return 36 -> Return, Delete 51 -> BackSpace, Command 55 -> Control_L
// (Ctrl+V is the Linux paste), Shift 56 -> Shift_L, Help 114 -> Insert, ForwardDelete 117 ->
// Delete, LeftArrow 123 -> Left, V 9 -> v.
//
// Text is typed by key symbol (the character's own symbol, or 0x01000000 + its code point).
// A symbol that a key of the current layout group types is typed with that key and the
// modifiers that reach its level (Shift, and the third and fifth level keys; never Control,
// Alt or Super). The others are lent spare key codes (codes with no symbol), which stay bound
// across actions and go to new symbols least recently used first. Applications read the key
// events and the news of a changed mapping whenever their loop gets to them, so a code is
// bound to another symbol only once the target has read every key typed with it: the target
// window answers a _NET_WM_PING sent after them (a window that does not take pings is given
// kUnconfirmedSettle). Lent codes are cleared kBorrowedKeep after their last use, never while
// an action runs, and when the application ends. Caps Lock is released around the keys.
//
// What is lent is recorded in a property of the root window while this input owns a selection
// of the display; a new input whose display has no owner left clears what the record names,
// so a run that crashed leaves the keyboard mapping as it found it. Both die with the X server,
// so a new X session starts clean.
class X11KeyboardInput : public KeyboardInput {
 public:
  static std::expected<std::unique_ptr<X11KeyboardInput>, std::string> open();
  // Gives every lent code back.
  ~X11KeyboardInput() override;

  std::expected<std::unique_ptr<InputSynth>, std::string> create_synth() override;
  std::uint32_t modifier_flags() override;
  bool key_held() override;

  struct State;

 private:
  explicit X11KeyboardInput(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// How long a lent key code stays bound after the last key typed with it.
inline constexpr auto kBorrowedKeep = std::chrono::seconds(5);
// How long a target that takes no pings is given to read the keys typed with a lent code
// before the code goes to another symbol.
inline constexpr auto kUnconfirmedSettle = std::chrono::seconds(1);
// How long typing waits for the target to answer before a code it has not read yet would have
// to go to another symbol; past it the action fails.
inline constexpr auto kTargetAnswerLimit = std::chrono::seconds(5);

// The root window's record of lent codes (pairs of key code and key symbol, 32-bit), and the
// selection whose owner keeps it.
inline constexpr const char* kBorrowedRecordAtom = "_TERVO_DICTATION_LENT_KEYS";
inline constexpr const char* kBorrowedOwnerSelection = "_TERVO_DICTATION_LENT_KEYS_OWNER";

}  // namespace tervo

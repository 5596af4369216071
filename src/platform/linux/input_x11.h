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
// (Ctrl+V is the Linux paste), V 9 -> v.
//
// Text is typed by key symbol (the character's own symbol, or 0x01000000 + its code point),
// never by what the layout would make of a key plus modifiers. Symbols on the first level of
// a key in the current group are typed with that key; the others are bound to spare key codes
// (codes with no symbol) in one mapping change. The keys are posted with Caps Lock released
// for their duration, and the spare codes are cleared again once the target has had time to
// read the events: applications look the changed mapping up when they handle a key, not when
// it is sent. A text with more such symbols than there are spare codes is typed in batches.
class X11KeyboardInput : public KeyboardInput {
 public:
  static std::expected<std::unique_ptr<X11KeyboardInput>, std::string> open();
  ~X11KeyboardInput() override;

  std::expected<std::unique_ptr<InputSynth>, std::string> create_synth() override;
  std::uint32_t modifier_flags() override;

 private:
  struct State;
  explicit X11KeyboardInput(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// How long a binding of spare key codes stays after the last key posted with it.
inline constexpr auto kSpareBindingSettle = std::chrono::milliseconds(200);
// The backlog each posted event adds; a text counts one press and one release per run of up
// to 20 characters.
inline constexpr auto kBacklogPerEvent = std::chrono::milliseconds(20);
inline constexpr std::size_t kCharactersPerTextEvent = 20;

}  // namespace tervo

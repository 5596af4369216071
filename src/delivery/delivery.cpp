#include "delivery/delivery.h"

#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/diag_log.h"
#include "delivery/input_synth.h"
#include "delivery/target_keys.h"
#include "delivery/text_edit.h"
#include "platform/input_synth.h"
#include "platform/pasteboard.h"
#include "platform/typing_permission.h"
#include "platform/workspace.h"

namespace tervo {
namespace {

class SteadyDeliveryClock : public DeliveryClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  // libstdc++ resumes nanosleep with the remaining time after EINTR.
  void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

const std::string kFocusMoved = "focus_moved";
const std::string kClipboardUnavailable = "clipboard_unavailable";

bool is_continuation_byte(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

DeliveryClock& steady_delivery_clock() {
  static SteadyDeliveryClock clock;
  return clock;
}

std::string debug_pid(std::optional<std::int32_t> pid) {
  return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

std::string debug_window(const std::optional<FocusedWindow>& window) {
  if (!window) return "None (no window)";
  return fmt::format("{} (window {:#x})", debug_pid(window->pid), window->window);
}

std::string debug_result(const InputResult& result) {
  if (result) return "Ok(())";
  std::string quoted = "Err(\"";
  for (const char c : result.error()) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      case '\0': quoted += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          quoted += fmt::format("\\u{{{:x}}}", byte);
        } else {
          quoted += c;
        }
    }
  }
  quoted += "\")";
  return quoted;
}

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if (!is_continuation_byte(static_cast<unsigned char>(c))) ++count;
  }
  return count;
}

std::string press_enter_label() { return "press enter"; }

std::string paste_label(std::string_view text) { return fmt::format("paste {} chars", count_code_points(text)); }

std::string type_label(std::string_view text, std::uint64_t erase) {
  return fmt::format("type {} chars, erase {}", count_code_points(text), erase);
}

std::string sanitize_typed_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      out += ' ';
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080..U+009F, the C1 controls, are the two-byte sequences C2 80..C2 9F.
      out += ' ';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

InputResult ensure_target_focus(AppContext& app, const std::optional<FocusedWindow>& target,
                                DeliveryClock& clock) {
  // No window had the keyboard when the dictation began (or none began since launch).
  if (!target) return {};
  Workspace& workspace = *app.platform().workspace;
  // Compared by window, not by process: a window that names no process tells nothing apart.
  const auto frontmost = workspace.frontmost();
  if (frontmost && frontmost->window == target->window) return {};

  const std::int32_t own = workspace.own_pid();
  if (frontmost && frontmost->pid == own && target->pid != own) {
    // Our own window came forward (settings, setup): hand the keyboard back to the target.
    diag_logf("reactivating {} (window {:#x})", target->pid ? std::to_string(*target->pid) : "None",
              target->window);
    if (!workspace.activate(target->window)) return std::unexpected(kFocusMoved);
    clock.sleep_for(kReactivationSettle);
    return {};
  }
  diag_logf("focus moved: recorded {}, frontmost {}", debug_window(target), debug_window(frontmost));
  return std::unexpected(kFocusMoved);
}

void wait_modifiers_released(AppContext& app, DeliveryClock& clock) {
  KeyboardInput& keyboard = *app.platform().keyboard;
  const auto deadline = clock.now() + kModifierWaitLimit;
  while (true) {
    // A modifier still down would turn the synthetic keys into shortcuts, and a key still down
    // under a grab (the shortcut that just stopped the dictation) would take them away from
    // the target.
    if ((keyboard.modifier_flags() & kModifierMask) == 0 && !keyboard.key_held()) return;
    if (clock.now() >= deadline) return;
    clock.sleep_for(kModifierPoll);
  }
}

InputResult press_enter_blocking(AppContext& app, const std::optional<FocusedWindow>& target, DeliveryClock& clock) {
  if (auto focus = ensure_target_focus(app, target, clock); !focus) return focus;
  wait_modifiers_released(app, clock);
  auto synth = new_input_synth(app);
  if (!synth) return std::unexpected(synth.error());
  InputResult result = (*synth)->click(VirtualKey::Return);
  synth->reset();
  return result;
}

namespace {

struct PasteChord {
  std::vector<VirtualKey> held;
  VirtualKey key;
};

PasteChord paste_chord(PasteKeys keys) {
  switch (keys) {
    case PasteKeys::CommandShiftV: return {{VirtualKey::Command, VirtualKey::Shift}, VirtualKey::V};
    case PasteKeys::ShiftHelp: return {{VirtualKey::Shift}, VirtualKey::Help};
    case PasteKeys::CommandV: break;
  }
  return {{VirtualKey::Command}, VirtualKey::V};
}

// Holds the chord's modifiers, clicks its key and lets go of what it holds. The error of a
// press comes first (nothing more is pressed), then that of a release, then the click's.
InputResult press_chord(InputSynth& keys, const PasteChord& chord) {
  std::size_t held = 0;
  InputResult pressed;
  for (; held < chord.held.size(); ++held) {
    if (pressed = keys.key_down(chord.held[held]); !pressed) break;
  }
  InputResult click;
  if (held == chord.held.size()) click = keys.click(chord.key);
  InputResult up;
  while (held > 0) {
    if (InputResult released = keys.key_up(chord.held[--held]); !released && up) up = released;
  }
  if (!pressed) return pressed;
  if (!up) return up;
  return click;
}

// Erases clusters from the end: a cluster of one code point with Backspace, which every
// application agrees on; a longer one by moving before it and deleting forward, since
// Backspace takes one code point of it in some applications and all of it in others, while
// every graphical one moves and deletes forward by whole clusters. Terminals take code points.
InputResult erase_clusters(InputSynth& keys, const std::vector<std::size_t>& clusters, bool by_code_point) {
  for (const std::size_t code_points : clusters) {
    if (code_points == 1 || by_code_point) {
      for (std::size_t i = 0; i < code_points; ++i) {
        if (auto erased = keys.click(VirtualKey::Delete); !erased) return erased;
      }
      continue;
    }
    if (auto moved = keys.click(VirtualKey::LeftArrow); !moved) return moved;
    if (auto erased = keys.click(VirtualKey::ForwardDelete); !erased) return erased;
  }
  return {};
}

}  // namespace

InputResult paste_text_blocking(AppContext& app, const std::optional<FocusedWindow>& target, std::string_view text,
                                DeliveryClock& clock) {
  if (auto focus = ensure_target_focus(app, target, clock); !focus) return focus;

  const TargetKeys target_kind = target_keys(app.platform().workspace->frontmost_class());
  // Shift+Insert pastes the selection, where the system has one apart from the clipboard.
  Pasteboard* board = app.platform().pasteboard;
  if (target_kind.paste == PasteKeys::ShiftHelp && app.platform().selection) board = app.platform().selection;
  Pasteboard& pasteboard = *board;
  if (!pasteboard.available()) return std::unexpected(kClipboardUnavailable);
  const std::optional<std::string> saved = pasteboard.read_text();
  if (!pasteboard.write_text(text)) return std::unexpected(kClipboardUnavailable);

  wait_modifiers_released(app, clock);
  clock.sleep_for(kBeforePasteKeys);
  const std::uint64_t seen = pasteboard.request_count();

  InputResult result;
  if (auto synth = new_input_synth(app); !synth) {
    result = std::unexpected(synth.error());
  } else {
    result = press_chord(**synth, paste_chord(target_kind.paste));
    synth->reset();
  }

  // The target asks for the text when it handles the keys, which a busy one does late: the
  // previous contents come back only once it has asked, or once it clearly is not going to.
  clock.sleep_for(kAfterPasteKeys);
  PasteboardRequest request = PasteboardRequest::TimedOut;
  if (result) {
    request = pasteboard.wait_for_request(
        seen, std::chrono::duration_cast<std::chrono::milliseconds>(kPasteRequestLimit - kAfterPasteKeys));
  }
  // A program that took the pasteboard over since owns it now.
  if (saved && request != PasteboardRequest::Replaced) (void)pasteboard.write_text(*saved);
  if (result && request == PasteboardRequest::TimedOut) return std::unexpected(std::string(kPasteNotTaken));
  return result;
}

InputResult type_text_blocking(AppContext& app, const std::optional<FocusedWindow>& target, std::uint64_t erase,
                               std::string_view text, std::optional<std::string>& typed, DeliveryClock& clock) {
  if (auto focus = ensure_target_focus(app, target, clock); !focus) return focus;
  const std::string sanitized = sanitize_typed_text(text);
  wait_modifiers_released(app, clock);
  auto synth = new_input_synth(app);
  if (!synth) return std::unexpected(synth.error());
  InputSynth& keys = **synth;
  const TargetKeys target_kind = target_keys(app.platform().workspace->frontmost_class());

  std::optional<std::string> after;
  InputResult result;
  if (typed && erase <= count_code_points(*typed)) {
    after = std::string(first_code_points(*typed, count_code_points(*typed) - erase)) + sanitized;
    const TextEdit edit = plan_text_edit(*typed, *after);
    result = erase_clusters(keys, edit.erase, target_kind.erases_code_points);
    if (result && !edit.text.empty()) result = keys.type_text(edit.text);
  } else {
    // What is erased is not known: one Backspace per code point the page counts.
    for (std::uint64_t i = 0; i < erase && result; ++i) result = keys.click(VirtualKey::Delete);
    if (result && !sanitized.empty()) result = keys.type_text(normalize_nfc(sanitized));
  }
  synth->reset();
  typed = result ? std::move(after) : std::nullopt;
  return result;
}

asio::awaitable<CommandResult> run_input_action(AppContext& app, AppState& state, std::string label,
                                                InputWork work) {
  if (!app.platform().typing->is_trusted()) {
    diag_logf("{}: refused, accessibility not granted", label);
    co_return std::unexpected(std::string("accessibility"));
  }
  const std::optional<FocusedWindow> target = state.target.snapshot();

  InputResult result;
  try {
    auto pending = run_blocking(app.runtime(), [work = std::move(work), target] { return work(target); });
    result = co_await std::move(pending);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
  diag_logf("{}: {}", label, debug_result(result));
  if (!result) co_return std::unexpected(result.error());
  co_return json_null();
}

asio::awaitable<CommandResult> press_enter_command(CommandInputs inputs) {
  auto state = inputs.state();
  if (!state) co_return std::unexpected(state.error());
  std::shared_ptr<AppState> held = *state;
  AppContext& app = inputs.app();
  auto action = run_input_action(app, *held, press_enter_label(),
                                 [&app](const std::optional<FocusedWindow>& target) {
                                   return press_enter_blocking(app, target);
                                 });
  CommandResult result = co_await std::move(action);
  co_return result;
}

asio::awaitable<CommandResult> paste_text_command(CommandInputs inputs) {
  auto state = inputs.state();
  if (!state) co_return std::unexpected(state.error());
  auto text = inputs.text("text");
  if (!text) co_return std::unexpected(text.error());
  std::shared_ptr<AppState> held = *state;
  AppContext& app = inputs.app();
  std::string label = paste_label(*text);
  auto action = run_input_action(app, *held, std::move(label),
                                 [&app, text = std::move(*text)](const std::optional<FocusedWindow>& target) {
                                   return paste_text_blocking(app, target, text);
                                 });
  CommandResult result = co_await std::move(action);
  co_return result;
}

asio::awaitable<CommandResult> type_text_command(CommandInputs inputs) {
  auto state = inputs.state();
  if (!state) co_return std::unexpected(state.error());
  auto erase = inputs.count64("erase");
  if (!erase) co_return std::unexpected(erase.error());
  auto text = inputs.text("text");
  if (!text) co_return std::unexpected(text.error());
  std::shared_ptr<AppState> held = *state;
  AppContext& app = inputs.app();
  std::string label = type_label(*text, *erase);
  auto action = run_input_action(
      app, *held, std::move(label),
      [&app, held, erase = *erase, text = std::move(*text)](const std::optional<FocusedWindow>& target) {
        auto [dictation, typed] =
            held->typed_text.with([](const TypedText& t) { return std::pair(t.dictation, t.text); });
        InputResult result = type_text_blocking(app, target, erase, text, typed);
        // A start since this call began has a record of its own.
        held->typed_text.with([&](TypedText& t) {
          if (t.dictation == dictation) t.text = std::move(typed);
        });
        return result;
      });
  CommandResult result = co_await std::move(action);
  co_return result;
}

}  // namespace tervo

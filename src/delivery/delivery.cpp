#include "delivery/delivery.h"

#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "delivery/input_synth.h"
#include "lib/diag_log.h"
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

InputResult ensure_target_focus(AppContext& app, std::optional<std::int32_t> target, DeliveryClock& clock) {
  if (!target) return {};
  Workspace& workspace = *app.platform().workspace;
  const auto frontmost = workspace.frontmost_pid();
  if (!frontmost) return {};
  if (*frontmost == *target) return {};

  const std::int32_t own = workspace.own_pid();
  if (*frontmost == own && *target != own) {
    // Our own window came forward (settings, setup): hand the keyboard back to the target.
    diag_logf("reactivating {}", *target);
    if (!workspace.activate(*target)) return std::unexpected(kFocusMoved);
    clock.sleep_for(kReactivationSettle);
    return {};
  }
  diag_logf("focus moved: recorded {}, frontmost {}", debug_pid(target), debug_pid(frontmost));
  return std::unexpected(kFocusMoved);
}

void wait_modifiers_released(AppContext& app, DeliveryClock& clock) {
  KeyboardInput& keyboard = *app.platform().keyboard;
  const auto deadline = clock.now() + kModifierWaitLimit;
  while (true) {
    // A modifier still down would turn the synthetic keys into shortcuts.
    if ((keyboard.modifier_flags() & kModifierMask) == 0) return;
    if (clock.now() >= deadline) return;
    clock.sleep_for(kModifierPoll);
  }
}

InputResult press_enter_blocking(AppContext& app, std::optional<std::int32_t> target, DeliveryClock& clock) {
  if (auto focus = ensure_target_focus(app, target, clock); !focus) return focus;
  wait_modifiers_released(app, clock);
  auto synth = new_input_synth(app);
  if (!synth) return std::unexpected(synth.error());
  InputResult result = (*synth)->click(VirtualKey::Return);
  synth->reset();
  return result;
}

InputResult paste_text_blocking(AppContext& app, std::optional<std::int32_t> target, std::string_view text,
                                DeliveryClock& clock) {
  if (auto focus = ensure_target_focus(app, target, clock); !focus) return focus;

  Pasteboard& pasteboard = *app.platform().pasteboard;
  if (!pasteboard.available()) return std::unexpected(kClipboardUnavailable);
  const std::optional<std::string> saved = pasteboard.read_text();
  if (!pasteboard.write_text(text)) return std::unexpected(kClipboardUnavailable);

  wait_modifiers_released(app, clock);
  clock.sleep_for(kBeforePasteKeys);

  InputResult result;
  if (auto synth = new_input_synth(app); !synth) {
    result = std::unexpected(synth.error());
  } else {
    InputSynth& keys = **synth;
    if (auto down = keys.key_down(VirtualKey::Command); !down) {
      result = down;
    } else {
      const InputResult paste = keys.click(VirtualKey::V);
      const InputResult up = keys.key_up(VirtualKey::Command);
      result = !up ? up : paste;
    }
    synth->reset();
  }

  // The target reads the pasteboard when it handles the keys, some time after they were sent.
  clock.sleep_for(kAfterPasteKeys);
  if (saved) (void)pasteboard.write_text(*saved);
  return result;
}

InputResult type_text_blocking(AppContext& app, std::optional<std::int32_t> target, std::uint64_t erase,
                               std::string_view text, DeliveryClock& clock) {
  if (auto focus = ensure_target_focus(app, target, clock); !focus) return focus;
  const std::string typed = sanitize_typed_text(text);
  wait_modifiers_released(app, clock);
  auto synth = new_input_synth(app);
  if (!synth) return std::unexpected(synth.error());

  InputSynth& keys = **synth;
  for (std::uint64_t i = 0; i < erase; ++i) {
    if (auto erased = keys.click(VirtualKey::Delete); !erased) return erased;
  }
  InputResult result;
  if (!typed.empty()) result = keys.type_text(typed);
  synth->reset();
  return result;
}

asio::awaitable<CommandResult> run_input_action(AppContext& app, AppState& state, std::string label,
                                                InputWork work) {
  if (!app.platform().typing->is_trusted()) {
    diag_logf("{}: refused, accessibility not granted", label);
    co_return std::unexpected(std::string("accessibility"));
  }
  const std::optional<std::int32_t> target = state.target_pid.snapshot();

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
                                 [&app](std::optional<std::int32_t> target) { return press_enter_blocking(app, target); });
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
                                 [&app, text = std::move(*text)](std::optional<std::int32_t> target) {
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
  auto action = run_input_action(app, *held, std::move(label),
                                 [&app, erase = *erase, text = std::move(*text)](std::optional<std::int32_t> target) {
                                   return type_text_blocking(app, target, erase, text);
                                 });
  CommandResult result = co_await std::move(action);
  co_return result;
}

}  // namespace tervo

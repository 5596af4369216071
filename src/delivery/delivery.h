#pragma once

// Text delivery into the frontmost application: the commands type_text, paste_text and
// press_enter, and the steps they are made of. Every action first makes sure its keystrokes
// go to the application that was in front when the dictation began (the focus guard), waits
// for the user to let go of the modifier keys, and then synthesises keys through a
// synthesiser made for that action alone.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_context.h"
#include "commands/dispatcher.h"
#include "platform/workspace.h"

namespace tervo {

using InputResult = std::expected<void, std::string>;

// The monotonic clock and the sleeps of the delivery steps. Tests replace it to follow the
// waits without spending them.
class DeliveryClock {
 public:
  virtual ~DeliveryClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Sleeps the whole duration, even when a signal interrupts it.
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

DeliveryClock& steady_delivery_clock();

inline constexpr auto kReactivationSettle = std::chrono::milliseconds(180);
inline constexpr auto kModifierWaitLimit = std::chrono::seconds(1) + std::chrono::nanoseconds(500'000'000);
inline constexpr auto kModifierPoll = std::chrono::milliseconds(15);
inline constexpr auto kBeforePasteKeys = std::chrono::milliseconds(40);
// The least time the pasted text stays on the pasteboard after the keys; it stays until the
// target has asked for it, up to kPasteRequestLimit after the keys.
inline constexpr auto kAfterPasteKeys = std::chrono::milliseconds(400);
inline constexpr auto kPasteRequestLimit = std::chrono::seconds(5);

// The answer of a paste whose target never asked for the text.
inline constexpr std::string_view kPasteNotTaken = "paste_not_taken";

// Log-line notation of optional values and results: Some(1234) / None, Ok(()) / Err("text").
std::string debug_pid(std::optional<std::int32_t> pid);
// A window and its process: "Some(1234) (window 0x1a00007)", "None (window 0x1a00007)" for a
// window that names no process, "None (no window)" when there is none.
std::string debug_window(const std::optional<FocusedWindow>& window);
std::string debug_result(const InputResult& result);

// Unicode code points in UTF-8 text (the pages count characters that way).
std::size_t count_code_points(std::string_view text);

// The labels that name an action in the log.
std::string press_enter_label();
std::string paste_label(std::string_view text);
std::string type_label(std::string_view text, std::uint64_t erase);

// Every control character (below U+0020, and U+007F to U+009F) becomes a space; line breaks
// and tabs included. Everything else stays as it is.
std::string sanitize_typed_text(std::string_view text);

// Fails with "focus_moved" when the keystrokes would reach another window than the target;
// brings the target back first when a window of this application itself is in front.
InputResult ensure_target_focus(AppContext& app, const std::optional<FocusedWindow>& target,
                                DeliveryClock& clock = steady_delivery_clock());

// Returns once no modifier key is held and no other key is down, or after 1.5 s with them
// still held.
void wait_modifiers_released(AppContext& app, DeliveryClock& clock = steady_delivery_clock());

// The blocking work of the three commands, run on the runtime's blocking pool.
InputResult press_enter_blocking(AppContext& app, const std::optional<FocusedWindow>& target,
                                 DeliveryClock& clock = steady_delivery_clock());
InputResult paste_text_blocking(AppContext& app, const std::optional<FocusedWindow>& target, std::string_view text,
                                DeliveryClock& clock = steady_delivery_clock());
// `typed` is what the target holds of this dictation as the page counts it, none when unknown;
// the edit is planned on it (see text_edit.h), and it is brought up to date, or made unknown
// when the keys stopped half-way. Without it the erase is `erase` Backspaces.
InputResult type_text_blocking(AppContext& app, const std::optional<FocusedWindow>& target, std::uint64_t erase,
                               std::string_view text, std::optional<std::string>& typed,
                               DeliveryClock& clock = steady_delivery_clock());

using InputWork = std::function<InputResult(const std::optional<FocusedWindow>& target)>;

// The common body of the commands: refuses without the typing permission, copies the target,
// runs the work on the blocking pool and logs its result under the label.
asio::awaitable<CommandResult> run_input_action(AppContext& app, AppState& state, std::string label,
                                                InputWork work);

asio::awaitable<CommandResult> press_enter_command(CommandInputs inputs);
asio::awaitable<CommandResult> paste_text_command(CommandInputs inputs);
asio::awaitable<CommandResult> type_text_command(CommandInputs inputs);

}  // namespace tervo

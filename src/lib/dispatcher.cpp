/*
 * Routes a command call from the page to its body. The name is found by binary search in a table
 * whose order is checked at compile time; then the window restriction and the JSON arguments are
 * checked. The body runs synchronously, deferred with the responder, or as a coroutine on the
 * runtime, and every path answers through a wrapper that passes on only the first result.
 * CommandInputs gives bodies typed access to the arguments, with messages that name the command
 * and the key.
 */
#include "lib/dispatcher.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include <fmt/format.h>

#include "account/account.h"
#include "account/keychain.h"
#include "account/sign_in.h"
#include "capture/commands.h"
#include "delivery/delivery.h"
#include "lib/commands.h"
#include "lib/permissions.h"
#include "lib/shortcut_commands.h"
#include "lib/widget_window.h"
#include "settings/commands.h"

namespace tervo {
namespace {

// Sorted by name for the lookup; a row per command of the program.
constexpr CommandEntry kCommands[] = {
    {"account_email", nullptr, &account_email_command},
    {"cancel_capture", &cancel_capture_command, nullptr},
    {"cancel_sign_in", &cancel_sign_in_command, nullptr},
    {"dictation_usage", nullptr, &dictation_usage_command},
    {"finish_setup", &finish_setup_command, nullptr},
    {"fit_widget", &fit_widget_command, nullptr},
    {"get_settings", &get_settings_command, nullptr},
    {"hide_widget", &hide_widget_command, nullptr},
    {"log_frames", &log_frames_command, nullptr},
    {"log_setup", &log_setup_command, nullptr},
    {"open_credit_packs", &open_credit_packs_command, nullptr},
    {"open_privacy_settings", &open_privacy_settings_command, nullptr},
    {"open_settings", &open_settings_command, nullptr},
    {"paste_text", nullptr, &paste_text_command},
    {"press_enter", nullptr, &press_enter_command},
    {"privacy_panes", &privacy_panes_command, nullptr},
    {"record_shortcut", &record_shortcut_command, nullptr, "settings"},
    {"request_microphone", &request_microphone_command, nullptr},
    {"save_widget_position", &save_widget_position_command, nullptr},
    {"set_shortcut", &set_shortcut_command, nullptr},
    {"setup_status", nullptr, &setup_status_command},
    {"shortcut_ok", &shortcut_ok_command, nullptr},
    {"sign_out", nullptr, &sign_out_command},
    {"start_capture", nullptr, nullptr, {}, &start_capture_command},
    {"start_sign_in", &start_sign_in_command, nullptr},
    {"stop_capture", &stop_capture_command, nullptr},
    {"type_text", nullptr, &type_text_command},
    {"typing_allowed", &typing_allowed_command, nullptr},
    {"update_settings", &update_settings_command, nullptr},
    {"watch_permissions", &watch_permissions_command, nullptr},
};

// Names have to increase strictly, which also rules out duplicates; the lower_bound in
// find_command depends on this order.
constexpr bool sorted_by_name() {
  for (size_t i = 1; i < std::size(kCommands); ++i) {
    if (!(kCommands[i - 1].name < kCommands[i].name)) return false;
  }
  return true;
}
static_assert(sorted_by_name(), "keep kCommands sorted by name");

const CommandEntry* find_command(std::span<const CommandEntry> table, std::string_view name) {
  // lower_bound gives the first entry not less than the name, and only an equal name is accepted:
  // "paste" lands on "paste_text" and returns nullptr.
  const auto it = std::lower_bound(table.begin(), table.end(), name,
                                   [](const CommandEntry& e, std::string_view n) { return e.name < n; });
  if (it == table.end() || it->name != name) return nullptr;
  return &*it;
}

// The page's promise is settled by the first answer only.
std::function<void(CommandResult)> answer_once(std::function<void(CommandResult)> respond) {
  // The flag is shared by every copy of the wrapper, so copies moved into a coroutine still answer
  // once; exchange makes the check and the set one atomic step across threads.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  return [respond = std::move(respond), answered](CommandResult result) {
    if (answered->exchange(true)) return;
    // An empty respond is allowed and swallows the result.
    if (respond) respond(std::move(result));
  };
}

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

// Before the state is managed this gives the state_error message, where AppContext::state would go
// to fatal.
std::expected<std::shared_ptr<AppState>, std::string> CommandInputs::state() const {
  auto state = app_->try_state();
  if (!state) return std::unexpected(state_error(name_));
  return state;
}

std::expected<std::shared_ptr<Window>, std::string> CommandInputs::window() const {
  if (!window_) return std::unexpected(fmt::format("command {} was not called from a window", name_));
  return window_;
}

std::string CommandInputs::invalid(std::string_view key, std::string_view complaint) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, name_, complaint);
}

// Every typed getter below goes through here, so arguments that are not an object and missing keys
// give the same messages for all of them.
std::expected<const Json*, std::string> CommandInputs::value(std::string_view key) const {
  if (!args_.value.is_object()) {
    return std::unexpected(fmt::format("command {} arguments are not an object", name_));
  }
  const auto it = args_.value.find(key);
  if (it == args_.value.end()) {
    return std::unexpected(fmt::format("command {} missing required key {}", name_, key));
  }
  return &*it;
}

// pointer_below is appended as it stands: key "position" with "/center_x" looks up
// "/position/center_x".
bool CommandInputs::has_repeated_key(std::string_view key, std::string_view pointer_below) const {
  return args_.has_repeated_key_in(fmt::format("/{}{}", key, pointer_below));
}

std::expected<std::string, std::string> CommandInputs::text(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(invalid(key, "expected a string, found " + json_kind_name(**v)));
  return (*v)->get<std::string>();
}

std::expected<bool, std::string> CommandInputs::boolean(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean()) return std::unexpected(invalid(key, "expected a boolean, found " + json_kind_name(**v)));
  return (*v)->get<bool>();
}

std::expected<std::uint64_t, std::string> CommandInputs::count64(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  // is_number_unsigned is false for negative integers and for floating values such as 2.0, so
  // those are refused.
  if (!(*v)->is_number_unsigned()) {
    return std::unexpected(invalid(key, "expected an unsigned 64-bit integer, found " + json_kind_name(**v)));
  }
  return (*v)->get<std::uint64_t>();
}

std::expected<std::uint32_t, std::string> CommandInputs::count32(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  // Values above 4294967295 get the same message as a wrong kind, which leaves the cast below
  // lossless.
  if (!(*v)->is_number_unsigned() || (*v)->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(invalid(key, "expected an unsigned 32-bit integer, found " + json_kind_name(**v)));
  }
  return static_cast<std::uint32_t>((*v)->get<std::uint64_t>());
}

std::expected<double, std::string> CommandInputs::number(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  // Any kind of number passes, and integers are converted to double.
  if (!(*v)->is_number()) return std::unexpected(invalid(key, "expected a number, found " + json_kind_name(**v)));
  return (*v)->get<double>();
}

bool dispatch_command(AppContext& app, CommandCall& call) { return dispatch_from(kCommands, app, call); }

// Returns false only when no entry has the name; every other outcome, errors included, is answered
// through respond and returns true.
bool dispatch_from(std::span<const CommandEntry> table, AppContext& app, CommandCall& call) {
  const CommandEntry* entry = find_command(table, call.name);
  if (!entry) return false;

  auto respond = answer_once(std::move(call.respond));
  // An entry with only_window set serves that window alone, and a call from no window is refused
  // as well.
  if (!entry->only_window.empty() && (!call.window || call.window->label() != entry->only_window)) {
    respond(std::unexpected(fmt::format("command {} is not allowed for window {}", call.name,
                                        call.window ? call.window->label() : std::string("(none)"))));
    return true;
  }
  // An empty argument string is read as an empty object, so commands without arguments need not
  // send "{}".
  auto args = parse_json(call.args_json.empty() ? std::string_view("{}") : std::string_view(call.args_json));
  if (!args) {
    respond(std::unexpected(fmt::format("command {} arguments are not JSON: {}", call.name, args.error())));
    return true;
  }
  CommandInputs inputs(app, call.name, std::move(*args), call.window);

  // Each row of the table sets exactly one of sync, deferred and async; sync is tried first, then
  // deferred, and the rest go to async.
  if (entry->sync) {
    respond(entry->sync(inputs));
    return true;
  }
  if (entry->deferred) {
    // The deferred body keeps respond and answers when it is ready; the dispatcher returns at
    // once.
    entry->deferred(inputs, std::move(respond));
    return true;
  }
  // The inputs and the responder are moved into the coroutine so they outlive this call; the
  // answer is sent once the body's awaitable completes.
  app.runtime().spawn([body = entry->async, inputs = std::move(inputs),
                       respond = std::move(respond)]() mutable -> asio::awaitable<void> {
    auto pending = body(std::move(inputs));
    CommandResult result = co_await std::move(pending);
    respond(std::move(result));
  });
  return true;
}

}  // namespace tervo

/*
 * Turns a page's named call into a run of its command body. find_command looks the name up in a
 * sorted table. dispatch_from then checks the calling window, parses the arguments into
 * CommandInputs, and either runs the body at once, hands it the responder, or spawns it on the
 * runtime. Every answer passes through answer_once, so only the first reaches the page. The typed
 * readers all start from value(), so they share its not-an-object and missing-key errors.
 */
#include "commands/dispatcher.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include <fmt/format.h>

namespace tervo {
namespace {

// Binary search, so the table must be sorted by this same comparison. lower_bound gives the first
// row not below the name, and the equality check turns a near miss ("stop" landing on
// "stop_capture") into nullptr.
const CommandEntry* find_command(std::span<const CommandEntry> table, std::string_view name) {
  const auto it = std::lower_bound(table.begin(), table.end(), name,
                                   [](const CommandEntry& e, std::string_view n) { return e.name < n; });
  if (it == table.end() || it->name != name) return nullptr;
  return &*it;
}

// The page's promise is settled by the first answer only.
std::function<void(CommandResult)> answer_once(std::function<void(CommandResult)> respond) {
  // The shared flag makes every copy of the returned function see one state. exchange tests and
  // sets in one step, so of two racing answers only one passes.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  return [respond = std::move(respond), answered](CommandResult result) {
    if (answered->exchange(true)) return;
    if (respond) respond(std::move(result));
  };
}

}  // namespace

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

bool CommandInputs::has_repeated_key(std::string_view key, std::string_view pointer_below) const {
  // Key "patch" with "/colors" asks about "/patch/colors"; the default "" gives "/patch".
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
  if (!(*v)->is_number_unsigned()) {
    return std::unexpected(invalid(key, "expected an unsigned 64-bit integer, found " + json_kind_name(**v)));
  }
  return (*v)->get<std::uint64_t>();
}

std::expected<std::uint32_t, std::string> CommandInputs::count32(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  // A value such as 4294967296 is refused with the 32-bit message rather than cut down by the cast
  // below.
  if (!(*v)->is_number_unsigned() || (*v)->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(invalid(key, "expected an unsigned 32-bit integer, found " + json_kind_name(**v)));
  }
  return static_cast<std::uint32_t>((*v)->get<std::uint64_t>());
}

std::expected<double, std::string> CommandInputs::number(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_number()) return std::unexpected(invalid(key, "expected a number, found " + json_kind_name(**v)));
  return (*v)->get<double>();
}

bool dispatch_from(std::span<const CommandEntry> table, AppContext& app, CommandCall& call) {
  const CommandEntry* entry = find_command(table, call.name);
  if (!entry) return false;

  // Wrapped before the checks, so the window and JSON refusals below also count as the call's one
  // answer.
  auto respond = answer_once(std::move(call.respond));
  if (!entry->only_window.empty() && (!call.window || call.window->label() != entry->only_window)) {
    respond(std::unexpected(fmt::format("command {} is not allowed for window {}", call.name,
                                        call.window ? call.window->label() : std::string("(none)"))));
    return true;
  }
  // Empty arguments parse as an empty object, so a call without any gets a missing-key error from
  // the readers, not a not-an-object one.
  auto args = parse_json(call.args_json.empty() ? std::string_view("{}") : std::string_view(call.args_json));
  if (!args) {
    respond(std::unexpected(fmt::format("command {} arguments are not JSON: {}", call.name, args.error())));
    return true;
  }
  CommandInputs inputs(app, call.name, std::move(*args), call.window);

  // The slots are tried as sync, deferred, then async; the first one set runs.
  if (entry->sync) {
    respond(entry->sync(inputs));
    return true;
  }
  if (entry->deferred) {
    entry->deferred(inputs, std::move(respond));
    return true;
  }
  // Inputs and responder move into the task, so they outlive this call while the coroutine is
  // suspended.
  app.runtime().spawn([body = entry->async, inputs = std::move(inputs),
                       respond = std::move(respond)]() mutable -> asio::awaitable<void> {
    auto pending = body(std::move(inputs));
    CommandResult result = co_await std::move(pending);
    respond(std::move(result));
  });
  return true;
}

}  // namespace tervo

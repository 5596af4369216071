// The shell's own commands: what the pages may ask of the shell itself, beside the program's
// commands. A command runs only when the access rules grant it to the calling window; the
// rules grant more than this shell offers, and the rest is refused as well.

#include <fmt/format.h>

#include <functional>
#include <map>

#include "shell/gtk/gtk_shell.h"

namespace tervo::gtk {
namespace {

using Json = nlohmann::json;
using Answer = std::expected<Json, std::string>;

struct Context {
  const BuiltInConfig& config;
  AppWindow& caller;
  const std::string& command;
  const Json& args;
  std::function<void(std::string_view label, const std::string& event, const std::string& payload)> emit_to;
  std::function<void(const std::string& event, const std::string& payload)> emit_all;

  std::expected<std::string, std::string> text(const char* key) const {
    auto it = args.find(key);
    if (it == args.end()) return std::unexpected(fmt::format("shell command {} missing required key {}", command, key));
    if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
      return std::unexpected(
          fmt::format("invalid args `{}` for shell command `{}`: expected a non-empty string", key, command));
    }
    return it->get<std::string>();
  }
  std::expected<std::uint64_t, std::string> count(const char* key) const {
    auto it = args.find(key);
    if (it == args.end()) return std::unexpected(fmt::format("shell command {} missing required key {}", command, key));
    if (!it->is_number_unsigned()) {
      return std::unexpected(
          fmt::format("invalid args `{}` for shell command `{}`: expected an unsigned integer", key, command));
    }
    return it->get<std::uint64_t>();
  }
  // An absent payload is null.
  [[nodiscard]] std::string payload() const {
    auto it = args.find("payload");
    return it == args.end() ? std::string("null") : it->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
};

Json position(PhysicalPosition p) { return Json{{"x", p.x}, {"y", p.y}}; }
Json size(PhysicalSize s) { return Json{{"width", s.width}, {"height", s.height}}; }

template <class T>
Answer from(ShellResult<T> result) {
  if (!result) return std::unexpected(result.error());
  return Json(*result);
}

Answer done(ShellResult<void> result) {
  if (!result) return std::unexpected(result.error());
  return Json(nullptr);
}

using Handler = std::function<Answer(const Context&)>;

const std::map<std::string, Handler, std::less<>>& handlers() {
  static const std::map<std::string, Handler, std::less<>> table = {
      {"app.name", [](const Context& c) -> Answer { return c.config.product_name; }},
      {"app.identifier", [](const Context& c) -> Answer { return c.config.identifier; }},
      {"app.version", [](const Context& c) -> Answer { return c.config.version.to_string(); }},

      {"events.listen",
       [](const Context& c) -> Answer {
         auto event = c.text("event");
         if (!event) return std::unexpected(event.error());
         return c.caller.add_listener(*event);
       }},
      {"events.unlisten",
       [](const Context& c) -> Answer {
         auto event = c.text("event");
         if (!event) return std::unexpected(event.error());
         auto id = c.count("id");
         if (!id) return std::unexpected(id.error());
         c.caller.remove_listener(*event, *id);
         return nullptr;
       }},
      {"events.emit",
       [](const Context& c) -> Answer {
         auto event = c.text("event");
         if (!event) return std::unexpected(event.error());
         c.emit_all(*event, c.payload());
         return nullptr;
       }},
      {"events.emit_to",
       [](const Context& c) -> Answer {
         auto target = c.text("target");
         if (!target) return std::unexpected(target.error());
         auto event = c.text("event");
         if (!event) return std::unexpected(event.error());
         c.emit_to(*target, *event, c.payload());
         return nullptr;
       }},

      // The window group: queries of the calling window, dragging it and toggling its
      // maximised state. Nothing here shows, hides, moves or sizes a window.
      {"windows.is_visible", [](const Context& c) { return from(c.caller.is_visible()); }},
      {"windows.is_minimized", [](const Context& c) { return from(c.caller.is_minimized()); }},
      {"windows.is_maximized", [](const Context& c) -> Answer { return c.caller.is_maximized(); }},
      {"windows.is_focused", [](const Context& c) -> Answer { return c.caller.is_focused(); }},
      {"windows.is_decorated", [](const Context& c) -> Answer { return c.caller.spec().decorations; }},
      {"windows.is_resizable", [](const Context& c) -> Answer { return c.caller.spec().resizable; }},
      {"windows.is_maximizable", [](const Context& c) -> Answer { return c.caller.spec().maximizable; }},
      {"windows.is_minimizable", [](const Context& c) -> Answer { return c.caller.spec().minimizable; }},
      {"windows.is_closable", [](const Context& c) -> Answer { return c.caller.spec().closable; }},
      {"windows.is_always_on_top", [](const Context& c) -> Answer { return c.caller.spec().always_on_top; }},
      {"windows.title", [](const Context& c) -> Answer { return c.caller.spec().title; }},
      {"windows.scale_factor", [](const Context& c) { return from(c.caller.scale_factor()); }},
      {"windows.outer_position",
       [](const Context& c) -> Answer {
         auto p = c.caller.outer_position();
         if (!p) return std::unexpected(p.error());
         return position(*p);
       }},
      {"windows.inner_position", [](const Context& c) -> Answer { return position(c.caller.inner_position()); }},
      {"windows.outer_size",
       [](const Context& c) -> Answer {
         auto s = c.caller.outer_size();
         if (!s) return std::unexpected(s.error());
         return size(*s);
       }},
      {"windows.inner_size", [](const Context& c) -> Answer { return size(c.caller.inner_size()); }},
      {"windows.toggle_maximize", [](const Context& c) { return done(c.caller.toggle_maximize()); }},
      {"windows.start_dragging", [](const Context& c) { return done(c.caller.start_dragging()); }},
  };
  return table;
}

}  // namespace

CommandResult GtkShell::shell_command(AppWindow& caller, const std::string& command, const nlohmann::json& args) {
  if (!config_->access_rules.grants(caller.label(), command)) {
    return std::unexpected(fmt::format("shell command {} is not allowed for window {}", command, caller.label()));
  }
  const auto& table = handlers();
  auto it = table.find(command);
  if (it == table.end()) return std::unexpected(fmt::format("shell command {} is not available", command));

  Context context{*config_,
                  caller,
                  command,
                  args,
                  [this](std::string_view label, const std::string& event, const std::string& payload) {
                    deliver(label, event, payload);
                  },
                  [this](const std::string& event, const std::string& payload) {
                    for (const auto& window : app_windows()) window->deliver(event, payload);
                  }};
  auto answer = it->second(context);
  if (!answer) return std::unexpected(answer.error());
  return answer->dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tervo::gtk

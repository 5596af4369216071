// The shell's own commands: what the pages may ask of the shell itself, beside the program's
// commands. A command runs only when the access rules grant it to the calling window; the
// rules grant more than this shell offers, and the rest is refused as well.

#include <fmt/format.h>

#include <cctype>
#include <functional>
#include <map>

#include "shell/gtk/geometry.h"
#include "shell/gtk/gtk_shell.h"

namespace tervo::gtk {
namespace {

using Json = nlohmann::json;
using Answer = std::expected<Json, std::string>;

// Everything one handler sees. It holds references to the call's config, shell, caller, command
// and arguments, so it must not outlive the shell_command call that builds it.
struct Context {
  const BuiltInConfig& config;
  GtkShell& shell;
  AppWindow& caller;
  const std::string& command;
  const Json& args;
  // Filled in by shell_command: delivery to the window with the label, and delivery to every
  // window.
  std::function<void(std::string_view label, const std::string& event, const std::string& payload)> emit_to;
  std::function<void(const std::string& event, const std::string& payload)> emit_all;

  // A missing key, a value that is not a string, and an empty string each give an error naming the
  // key and the command; {"event": ""} fails for events.listen.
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
    // Only JSON unsigned integers pass: 7 reads as 7, while -1 and 7.0 are refused.
    if (!it->is_number_unsigned()) {
      return std::unexpected(
          fmt::format("invalid args `{}` for shell command `{}`: expected an unsigned integer", key, command));
    }
    return it->get<std::uint64_t>();
  }
  std::expected<double, std::string> number(const char* key) const {
    auto it = args.find(key);
    if (it == args.end()) return std::unexpected(fmt::format("shell command {} missing required key {}", command, key));
    // Integers and floats both pass and read as double, so 12 becomes 12.0.
    if (!it->is_number()) {
      return std::unexpected(fmt::format("invalid args `{}` for shell command `{}`: expected a number", key, command));
    }
    return it->get<double>();
  }
  // An absent payload is null.
  [[nodiscard]] std::string payload() const {
    auto it = args.find("payload");
    // Compact text with invalid UTF-8 replaced instead of throwing, so a bad string in the payload
    // cannot end the command with an exception.
    return it == args.end() ? std::string("null") : it->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
};

Json position(PhysicalPosition p) { return Json{{"x", p.x}, {"y", p.y}}; }
Json size(PhysicalSize s) { return Json{{"width", s.width}, {"height", s.height}}; }

// The work area is nested with its own position and size; the scale factor is copied as it is.
Json monitor(const Monitor& m) {
  return Json{{"position", position(m.position)},
              {"size", size(m.size)},
              {"work_area", Json{{"position", position(m.work_area_position)}, {"size", size(m.work_area_size)}}},
              {"scale_factor", m.scale_factor}};
}

// A monitor query's answer: the monitor, or null when there is none.
Answer maybe_monitor(const ShellResult<std::optional<Monitor>>& result) {
  // An error passes through unchanged; a query that succeeded but found no monitor answers JSON
  // null.
  if (!result) return std::unexpected(result.error());
  return *result ? monitor(**result) : Json(nullptr);
}

Answer all_monitors() {
  GdkDisplay* display = gdk_display_get_default();
  // Without a default display the answer is an error; otherwise one entry per monitor, in the
  // display's index order.
  if (display == nullptr) return std::unexpected(std::string("no display"));
  Json monitors = Json::array();
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    monitors.push_back(monitor(monitor_of(gdk_display_get_monitor(display, i))));
  }
  return monitors;
}

bool has_state(GtkWindow* window, GdkWindowState state) {
  // A null window, or one without a GdkWindow yet, counts as not in the state.
  GdkWindow* gdk_window = window != nullptr ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  return gdk_window != nullptr && (gdk_window_get_state(gdk_window) & state) != 0;
}

// GTK 3 has no colour scheme of its own: a dark preference or a dark variant of the theme.
std::string theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return "light";
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  // The theme name comes back as a copy, freed once it has been copied into the string.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  std::string lower = name != nullptr ? name : "";
  g_free(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The name is compared lowercased: "Adwaita-Dark" and "Foo:dark" give dark, and so does any
  // theme while the dark preference is set; everything else is light.
  return prefer_dark || lower.ends_with("-dark") || lower.ends_with(":dark") ? "dark" : "light";
}

// A query's answer: its value as JSON (through `to_json`), or its error.
template <class T, class ToJson>
Answer from(const ShellResult<T>& result, ToJson to_json) {
  // The error text passes through; a value goes through to_json.
  if (!result) return std::unexpected(result.error());
  return to_json(*result);
}

template <class T>
Answer from(const ShellResult<T>& result) {
  // For values Json converts by itself, such as booleans, numbers and strings.
  return from(result, [](const T& value) { return Json(value); });
}

// Commands that only act answer JSON null on success.
Answer done(ShellResult<void> result) {
  if (!result) return std::unexpected(result.error());
  return Json(nullptr);
}

using Handler = std::function<Answer(const Context&)>;

// Built once on first use and shared by every later call; each name maps to the handler that
// answers it.
const std::map<std::string, Handler, std::less<>>& handlers() {
  static const std::map<std::string, Handler, std::less<>> table = {
      {"app.name", [](const Context& c) -> Answer { return c.config.product_name; }},
      {"app.identifier", [](const Context& c) -> Answer { return c.config.identifier; }},
      {"app.version", [](const Context& c) -> Answer { return c.config.version.to_string(); }},

      {"events.listen",
       [](const Context& c) -> Answer {
         auto event = c.text("event");
         if (!event) return std::unexpected(event.error());
         // Whatever the window's add_listener returns becomes the answer; events.unlisten takes an
         // unsigned `id` back.
         return c.caller.add_listener(*event);
       }},
      {"events.unlisten",
       [](const Context& c) -> Answer {
         auto event = c.text("event");
         if (!event) return std::unexpected(event.error());
         // The arguments are checked in order, so a call missing both reports the event first.
         auto id = c.count("id");
         if (!id) return std::unexpected(id.error());
         c.caller.remove_listener(*event, *id);
         return nullptr;
       }},
      {"events.emit",
       [](const Context& c) -> Answer {
         auto event = c.text("event");
         if (!event) return std::unexpected(event.error());
         // Delivered through emit_all to every window the shell lists, the caller included.
         c.emit_all(*event, c.payload());
         return nullptr;
       }},
      {"events.emit_to",
       [](const Context& c) -> Answer {
         auto target = c.text("target");
         if (!target) return std::unexpected(target.error());
         auto event = c.text("event");
         if (!event) return std::unexpected(event.error());
         // The target is required before the event, and the payload defaults to null.
         c.emit_to(*target, *event, c.payload());
         return nullptr;
       }},

      // The window group: queries of the calling window and of the screen, dragging the
      // window and toggling its maximised state. Nothing here shows, hides, moves or sizes a
      // window. The activity and scene names belong to systems this shell does not run on.
      {"windows.list",
       [](const Context& c) -> Answer {
         Json labels = Json::array();
         for (const auto& window : c.shell.app_windows()) {
           // The shell still lists closed windows; they are left out here.
           if (!window->closed()) labels.push_back(window->label());
         }
         return labels;
       }},
      {"windows.current_monitor", [](const Context& c) { return maybe_monitor(c.caller.current_monitor()); }},
      {"windows.primary_monitor", [](const Context& c) { return maybe_monitor(c.shell.primary_monitor()); }},
      {"windows.available_monitors", [](const Context&) { return all_monitors(); }},
      {"windows.monitor_from_point",
       [](const Context& c) -> Answer {
         auto x = c.number("x");
         if (!x) return std::unexpected(x.error());
         auto y = c.number("y");
         if (!y) return std::unexpected(y.error());
         // Both coordinates are required and read as doubles; x is checked first.
         return maybe_monitor(c.shell.monitor_from_point(*x, *y));
       }},
      {"windows.cursor_position",
       [](const Context& c) {
         // The cursor position has no helper of its own, so its JSON object is built inline.
         return from(c.shell.cursor_position(), [](const auto& p) { return Json{{"x", p.x}, {"y", p.y}}; });
       }},
      {"windows.is_enabled",
       [](const Context& c) -> Answer {
         // A caller without a GtkWindow answers false rather than an error.
         return c.caller.gtk_window() != nullptr && gtk_widget_is_sensitive(GTK_WIDGET(c.caller.gtk_window()));
       }},
      {"windows.is_fullscreen",
       [](const Context& c) -> Answer { return has_state(c.caller.gtk_window(), GDK_WINDOW_STATE_FULLSCREEN); }},
      {"windows.theme", [](const Context&) -> Answer { return theme(); }},
      {"windows.is_visible", [](const Context& c) { return from(c.caller.is_visible()); }},
      {"windows.is_minimized", [](const Context& c) { return from(c.caller.is_minimized()); }},
      {"windows.is_maximized", [](const Context& c) -> Answer { return c.caller.is_maximized(); }},
      {"windows.is_focused", [](const Context& c) -> Answer { return c.caller.has_focus(); }},
      {"windows.is_decorated", [](const Context& c) -> Answer { return c.caller.spec().decorations; }},
      {"windows.is_resizable", [](const Context& c) -> Answer { return c.caller.spec().resizable; }},
      {"windows.is_maximizable", [](const Context& c) -> Answer { return c.caller.spec().maximizable; }},
      {"windows.is_minimizable", [](const Context& c) -> Answer { return c.caller.spec().minimizable; }},
      {"windows.is_closable", [](const Context& c) -> Answer { return c.caller.spec().closable; }},
      {"windows.is_always_on_top", [](const Context& c) -> Answer { return c.caller.spec().always_on_top; }},
      {"windows.title", [](const Context& c) -> Answer { return c.caller.spec().title; }},
      {"windows.scale_factor", [](const Context& c) { return from(c.caller.scale_factor()); }},
      {"windows.outer_position", [](const Context& c) { return from(c.caller.outer_position(), position); }},
      {"windows.inner_position", [](const Context& c) -> Answer { return position(c.caller.inner_position()); }},
      {"windows.outer_size", [](const Context& c) { return from(c.caller.outer_size(), size); }},
      {"windows.inner_size", [](const Context& c) -> Answer { return size(c.caller.inner_size()); }},
      {"windows.toggle_maximize", [](const Context& c) { return done(c.caller.toggle_maximize()); }},
      {"windows.start_dragging", [](const Context& c) { return done(c.caller.start_dragging()); }},
  };
  return table;
}

}  // namespace

CommandResult GtkShell::shell_command(AppWindow& caller, const std::string& command, const nlohmann::json& args) {
  // The rules are checked before the table, so a denied command reports "not allowed" even when
  // this shell does not offer it; only a granted one can report "not available".
  if (!config_->access_rules.grants(caller.label(), command)) {
    return std::unexpected(fmt::format("shell command {} is not allowed for window {}", command, caller.label()));
  }
  const auto& table = handlers();
  auto it = table.find(command);
  if (it == table.end()) return std::unexpected(fmt::format("shell command {} is not available", command));

  Context context{*config_,
                  *this,
                  caller,
                  command,
                  args,
                  [this](std::string_view label, const std::string& event, const std::string& payload) {
                    deliver(label, event, payload);
                  },
                  [this](const std::string& event, const std::string& payload) {
                    // Every window app_windows returns gets the event, with no check for closed
                    // ones here.
                    for (const auto& window : app_windows()) window->deliver(event, payload);
                  }};
  // The handler runs synchronously on the caller's thread, and the Context's references stay valid
  // for its whole run.
  auto answer = it->second(context);
  if (!answer) return std::unexpected(answer.error());
  // The answer goes back as compact JSON text; a plain string answer becomes a quoted JSON string,
  // and null becomes "null".
  return answer->dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tervo::gtk

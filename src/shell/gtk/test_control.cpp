/*
 * Serves a line-based JSON control socket for the running shell: once the shell has started,
 * listen() opens a Unix socket at the path in TERVO_TEST_CONTROL, and each accepted connection
 * reads one line, hands it to handle(), then writes the JSON answer and a newline before reading
 * the next line, so a connection's requests are answered in order. Requests that must go through
 * the shell's cross-thread API run on a detached thread through off_main(), which posts the answer
 * back to the main thread. Other requests answer at once. The links list is filled by the link
 * listener and reported by state().
 */
#include "shell/gtk/test_control.h"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "shell/gtk/gobject_ptr.h"

namespace tervo::gtk {

using Json = nlohmann::json;

struct TestControl::Impl {
  GtkShell& shell;
  // Guards only `links`, which the link listener appends to and state() copies.
  std::mutex mutex;
  std::vector<std::string> links;  // delivered to the link listener, in order
  // Stays null unless listen() finds a socket path.
  GSocketService* service = nullptr;

  explicit Impl(GtkShell& s) : shell(s) {}

  // Skips closed windows, so a label whose only window is closed gives null; the other ops use
  // shell.window() instead, which does not filter on closed().
  std::shared_ptr<AppWindow> find(const std::string& label) {
    for (auto& window : shell.app_windows()) {
      if (window->label() == label && !window->closed()) return window;
    }
    return nullptr;
  }

  // Reads GTK and WebKit directly, so it has to run where handle() is called rather than through
  // off_main().
  Json state() {
    Json windows = Json::object();
    for (auto& window : shell.app_windows()) {
      Json entry{{"closed", window->closed()}};
      if (!window->closed()) {
        GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window->gtk_window()));
        entry["visible"] = window->is_visible().value_or(false);
        entry["minimized"] = window->is_minimized().value_or(false);
        entry["focused"] = window->has_focus();
        // Zero stands for "no GdkWindow yet", meaning the window was never realized.
        entry["xid"] = gdk_window != nullptr ? static_cast<std::uint64_t>(gdk_x11_window_get_xid(gdk_window)) : 0;
        if (gdk_window != nullptr) {
          const auto position = window->outer_position();
          const auto size = window->inner_size();
          entry["x"] = position ? position->x : 0;
          entry["y"] = position ? position->y : 0;
          entry["width"] = size.width;
          entry["height"] = size.height;
        } else {
          // A window never realized is not asked where it is: GTK would work out its geometry
          // from its content's preferred size at that moment and keep that answer, so looking
          // would change the size it later shows with. It is made for its page's size request.
          int width = 0;
          int height = 0;
          gtk_widget_get_size_request(GTK_WIDGET(window->web_view()), &width, &height);
          entry["x"] = 0;
          entry["y"] = 0;
          entry["width"] = width;
          entry["height"] = height;
        }
        const char* uri = webkit_web_view_get_uri(window->web_view());
        entry["uri"] = uri != nullptr ? uri : "";
        entry["listens"] = window->listened_events();
      }
      windows[window->label()] = entry;
    }
    // Stays JSON null when the shell has no tray.
    Json tray = nullptr;
    if (Tray* shown = shell.tray()) {
      Json entries = Json::array();
      for (const auto& item : shown->entries()) {
        entries.push_back(Json{{"id", item.id}, {"text", item.text}, {"enabled", item.enabled}});
      }
      tray = Json{{"title", shown->title()},
                  {"icon_directory", shown->icon_directory().string()},
                  {"icon_name", shown->icon_name()},
                  {"entries", entries}};
    }
    Json shortcuts{{"recording", shell.x11_shortcuts().recording()}, {"registered", Json::array()}};
    for (const auto& shortcut : shell.x11_shortcuts().registered()) {
      shortcuts["registered"].push_back(canonical_text(shortcut));
    }
    // The lock covers only the copy of `links`; everything else was gathered before it.
    std::lock_guard lock(mutex);
    return Json{{"pid", ::getpid()},
                {"shortcuts", shortcuts},
                {"policy", shell.activation_policy() == ActivationPolicy::Regular ? "regular" : "accessory"},
                {"links", links},
                {"launch_links", shell.launch_links().value_or(std::vector<std::string>{})},
                {"windows", windows},
                {"tray", tray}};
  }

  // Runs the work on a thread of its own, as the application's other threads call the shell,
  // and answers from the main thread. The main thread never waits for it: calls that carry
  // work over to it must find it free.
  void off_main(std::function<void(Json)> answer, std::function<Json()> work) {
    std::thread([this, answer = std::move(answer), work = std::move(work)] {
      Json result;
      // Each query in queries() calls .value(), which throws std::bad_expected_access (a
      // std::exception) when the ShellResult holds an error. This turns the first such failure
      // into {"error":...} instead of a partial answer.
      try {
        result = work();
      } catch (const std::exception& error) {  // a query that failed
        result = Json{{"error", error.what()}};
      }
      // `answer` writes to the socket and starts the next read, so it must run on the main thread.
      // The result is captured by copy because this thread ends right after posting.
      shell.main_thread().post([answer, result] { answer(result); });
    }).detach();
  }

  static Json monitor_json(const std::optional<Monitor>& monitor) {
    // An empty optional, meaning no monitor, becomes JSON null, not an error.
    if (!monitor) return nullptr;
    return Json{{"x", monitor->position.x},
                {"y", monitor->position.y},
                {"width", monitor->size.width},
                {"height", monitor->size.height},
                {"work_x", monitor->work_area_position.x},
                {"work_y", monitor->work_area_position.y},
                {"work_width", monitor->work_area_size.width},
                {"work_height", monitor->work_area_size.height},
                {"scale", monitor->scale_factor}};
  }

  // The window and screen queries, asked from outside the main thread.
  Json queries(Window& window) {
    Json result;
    result["visible"] = window.is_visible().value();
    result["minimized"] = window.is_minimized().value();
    result["scale"] = window.scale_factor().value();
    const auto position = window.outer_position().value();
    result["outer_position"] = Json{{"x", position.x}, {"y", position.y}};
    const auto size = window.outer_size().value();
    result["outer_size"] = Json{{"width", size.width}, {"height", size.height}};
    result["current_monitor"] = monitor_json(window.current_monitor().value());
    result["primary_monitor"] = monitor_json(shell.primary_monitor().value());
    // Two fixed probe points, one near the origin and one far out at negative coordinates, so both
    // monitor_from_point answers show up in one reply.
    result["monitor_at_origin"] = monitor_json(shell.monitor_from_point(10, 10).value());
    result["monitor_far_away"] = monitor_json(shell.monitor_from_point(-5000, -5000).value());
    const auto cursor = shell.cursor_position().value();
    result["cursor"] = Json{{"x", cursor.x}, {"y", cursor.y}};
    return result;
  }

  void eval(const Json& request, std::function<void(Json)> answer) {
    auto window = find(request.value("window", ""));
    if (!window) return answer(Json{{"error", "no such window"}});
    const std::string script = request.value("script", "");
    // Heap-held so it survives until the async callback, which takes it into a unique_ptr and
    // frees it exactly once, on every path.
    auto* pending = new std::function<void(Json)>(std::move(answer));
    // The script runs as the body of an async function with no arguments, so a test gets a value
    // back by writing `return ...`.
    webkit_web_view_call_async_javascript_function(
        window->web_view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(Json)>> reply(static_cast<std::function<void(Json)>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (value == nullptr) {
            Json failure{{"error", error != nullptr ? error->message : "failed"}};
            if (error != nullptr) g_error_free(error);
            return (*reply)(failure);
          }
          auto owned = adopt(value);
          // An undefined result, as from a script with no return, becomes {"value":null}.
          if (jsc_value_is_undefined(value)) return (*reply)(Json{{"value", nullptr}});
          GCharPtr text(jsc_value_to_json(value, 0));
          // Parses without throwing: text that is not valid JSON comes back discarded and is sent
          // as null.
          Json parsed = text ? Json::parse(text.get(), nullptr, false) : Json();
          (*reply)(Json{{"value", parsed.is_discarded() ? Json() : parsed}});
        },
        pending);
  }

  void handle(const std::string& line, std::function<void(Json)> answer) {
    // With exceptions off, a malformed line parses to a discarded value, which is not an object;
    // `op` then stays empty and the request falls through to "unknown op".
    const Json request = Json::parse(line, nullptr, false);
    const std::string op = request.is_object() ? request.value("op", "") : "";
    if (op == "state") return answer(state());
    if (op == "eval") return eval(request, std::move(answer));
    if (op == "emit") {
      std::string label = request.value("window", "");
      std::string event = request.value("event", "");
      // The payload is re-serialized to JSON text; when it is absent, "null" is sent, the form
      // emit_to expects for events that carry nothing.
      std::string payload = request.contains("payload") ? request["payload"].dump() : "null";
      return off_main(std::move(answer), [this, label, event, payload] {
        auto result = shell.emit_to(label, event, payload);
        return result ? Json{{"ok", true}} : Json{{"error", result.error()}};
      });
    }
    if (op == "from_thread") {
      auto window = shell.window(request.value("window", ""));
      if (!window) return answer(Json{{"error", "no such window"}});
      return off_main(std::move(answer), [this, window] { return queries(*window); });
    }
    if (op == "move" || op == "resize") {
      auto window = shell.window(request.value("window", ""));
      if (!window) return answer(Json{{"error", "no such window"}});
      // "move" reads x and y, "resize" reads width and height, because x falls back to width and y
      // to height. For example, {"op":"resize","width":800,"height":600} gives a=800 and b=600.
      const auto a = request.value("x", request.value("width", 0));
      const auto b = request.value("y", request.value("height", 0));
      const bool move = op == "move";
      return off_main(std::move(answer), [window, a, b, move] {
        auto result = move ? window->set_position({a, b})
                           : window->set_size({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)});
        return result ? Json{{"ok", true}} : Json{{"error", result.error()}};
      });
    }
    if (op == "menu_item") {
      auto item = shell.menu_item(request.value("id", ""));
      if (!item) return answer(Json{{"error", "no such item"}});
      const std::string text = request.value("text", "");
      const bool enabled = request.value("enabled", true);
      return off_main(std::move(answer), [item, text, enabled] {
        // Because of short-circuiting, set_enabled is tried only after set_text succeeds.
        const bool done = item->set_text(text).has_value() && item->set_enabled(enabled).has_value();
        return Json{{"ok", done}};
      });
    }
    if (op == "tray") {
      Tray* tray = shell.tray();
      // False when there is no tray, no item with that id, or the item is disabled.
      return answer(Json{{"chosen", tray != nullptr && tray->choose(request.value("item", ""))}});
    }
    if (op == "show") {
      auto window = find(request.value("window", ""));
      return answer(Json{{"ok", window && window->show().has_value()}});
    }
    if (op == "restart") {
      // Answers first: restart ends the event loop and this connection with it. The answer is
      // written synchronously, so it has left before the idle callback runs.
      answer(Json{{"ok", true}});
      struct Request {
        GtkShell* shell;
        Relaunch relaunch;
      };
      // Deferred to an idle callback so that handle() and on_line() finish before the loop is torn
      // down. The Request is freed by the unique_ptr inside the callback.
      g_idle_add(
          [](gpointer data) -> gboolean {
            std::unique_ptr<Request> held(static_cast<Request*>(data));
            held->shell->restart(std::move(held->relaunch));
            return G_SOURCE_REMOVE;
          },
          new Request{&shell, Relaunch{request.value("previous", "")}});
      return;
    }
    answer(Json{{"error", "unknown op"}});
  }

  // One connection: a request per line, answered in turn.
  struct Connection {
    // Owns itself: it is created in on_incoming() and deleted in on_line() when reading stops.
    Impl* impl;
    GObjectPtr<GSocketConnection> socket;
    GObjectPtr<GDataInputStream> input;
  };

  static void read_next(Connection* connection) {
    g_data_input_stream_read_line_async(connection->input.get(), G_PRIORITY_DEFAULT, nullptr, on_line, connection);
  }

  static void on_line(GObject* source, GAsyncResult* result, gpointer data) {
    auto* connection = static_cast<Connection*>(data);
    gsize length = 0;
    GCharPtr line(g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, nullptr));
    // A null line means end of stream or a read error. Deleting the Connection releases its socket
    // and stream references.
    if (!line) {
      delete connection;
      return;
    }
    connection->impl->handle(line.get(), [connection](Json answer) {
      // Uses the `replace` error handler so that invalid UTF-8 in a string, such as a page's error
      // message, is written out instead of throwing from dump().
      const std::string text = answer.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
      GOutputStream* output = g_io_stream_get_output_stream(G_IO_STREAM(connection->socket.get()));
      g_output_stream_write_all(output, text.data(), text.size(), nullptr, nullptr, nullptr);
      // The next line is read only after this answer is written, which keeps one request in flight
      // per connection.
      read_next(connection);
    });
  }

  static gboolean on_incoming(GSocketService*, GSocketConnection* socket, GObject*, gpointer data) {
    // Takes its own reference to the socket, because the service drops its reference once the
    // signal handler returns.
    auto* connection = new Connection{
        static_cast<Impl*>(data), GObjectPtr<GSocketConnection>(G_SOCKET_CONNECTION(g_object_ref(socket))),
        adopt(g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(socket))))};
    read_next(connection);
    // TRUE marks the connection as handled, so no other handler is asked.
    return TRUE;
  }

  void listen() {
    const char* path = std::getenv("TERVO_TEST_CONTROL");
    // With the variable unset or empty, nothing listens and `service` stays null.
    if (path == nullptr || *path == '\0') return;
    // Page errors end up in the test's output.
    for (auto& window : shell.app_windows()) {
      if (window->web_view() != nullptr) {
        webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(window->web_view()),
                                                                    TRUE);
      }
    }
    ::unlink(path);  // left behind by this process's previous image after a restart
    service = g_socket_service_new();
    auto address = adopt(g_unix_socket_address_new(path));
    GError* error = nullptr;
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address.get(), G_SOCKET_TYPE_STREAM,
                                       G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error)) {
      // On failure the service exists but is never started, so no connection is accepted.
      g_printerr("test control: %s\n", error->message);
      g_error_free(error);
      return;
    }
    // Passes `this` as user data, so the Impl has to outlive the service.
    g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), this);
    g_socket_service_start(service);
  }
};

TestControl::TestControl(GtkShell& shell) : impl_(std::make_unique<Impl>(shell)) {
  Impl* impl = impl_.get();
  // Registered in the constructor, before listen(), so links delivered before the socket opens are
  // still recorded. The lambda captures the raw Impl pointer.
  shell.add_link_listener([impl](const std::string& link) {
    std::lock_guard lock(impl->mutex);
    impl->links.push_back(link);
  });
  // Listening waits until the shell has started, so the windows whose console output listen()
  // redirects already exist.
  shell.on_started([impl] { impl->listen(); });
}

TestControl::~TestControl() = default;

}  // namespace tervo::gtk

/*
 * Stands in for a desktop panel's tray in the tests. A private session-bus connection, served by a
 * GLib main loop on its own thread, registers the watcher object and takes its name, while the
 * test's thread reads the items and their properties. The constructor blocks until run() reports,
 * through report(), whether the name was won. stop() quits that loop and joins the thread, after
 * which run() gives up the name and closes the connection. items_ is guarded by mutex_, and the
 * bus callbacks all run on the host thread.
 */
#pragma once

// A desktop panel's tray, as the StatusNotifierItem protocol shows it on the session bus: a
// StatusNotifierWatcher that says a host is registered, keeps the items that register with it
// and lets the test read what an item asks the panel to show. It runs in the test's process,
// on a connection and a thread of its own; the private desktop session has no panel.

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tervo::testing {

class TrayHost {
 public:
  static constexpr const char* kName = "org.kde.StatusNotifierWatcher";

  // Owns the watcher's name once this returns.
  TrayHost() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    // Blocks until on_acquired, on_lost or run()'s failed connection calls report(); owned_ and
    // failed_ start false, so a spurious wakeup keeps waiting.
    changed_.wait(lock, [&] { return owned_ || failed_; });
    if (failed_) {
      // The lock is released first so that the host thread, which takes mutex_ in its callbacks,
      // is not blocked while stop() joins it.
      lock.unlock();
      stop();
      throw std::runtime_error("the tray host could not take the watcher's name");
    }
  }
  ~TrayHost() { stop(); }
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // The registered items, each as its bus name followed by its object path.
  std::vector<std::string> items() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can iterate while further items register.
    return items_;
  }

  // A string property of a registered item ("IconName", "IconThemePath", "Title", ...).
  std::optional<std::string> item_property(const std::string& item, const char* property) {
    // An item such as ":1.42/StatusNotifierItem" splits at its first slash into the bus name
    // ":1.42" and the object path "/StatusNotifierItem"; a string without a slash gives none.
    const auto slash = item.find('/');
    if (slash == std::string::npos || connection_ == nullptr) return std::nullopt;
    // Called from the test's thread on the host's connection; it waits up to 5000 ms, and an
    // error, an absent property or a timeout gives a null answer.
    GVariant* answer = g_dbus_connection_call_sync(
        connection_, item.substr(0, slash).c_str(), item.substr(slash).c_str(), "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (answer == nullptr) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(answer, "(v)", &value);
    std::optional<std::string> text;
    // A property whose value is not a string gives none rather than a text.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(answer);
    return text;
  }

  // Lets go of the name and closes the connection, as a panel that quits.
  void stop() {
    // A second call finds the thread already joined and does nothing, so the destructor may follow
    // an explicit stop().
    if (!thread_.joinable()) return;
    // The quit is queued on the host thread's context, where the loop runs; the join then waits
    // until run() has released the name and closed the connection.
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
  }

 private:
  static constexpr const char* kInterface = R"(<node>
    <interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
      <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
      <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
      <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
      <signal name="StatusNotifierHostRegistered"/>
    </interface></node>)";

  void run() {
    // Made the thread default before connecting, so that the connection's method calls and the
    // name callbacks are dispatched by this thread's loop.
    g_main_context_push_thread_default(context_);
    connection_ = connect();
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    guint object = 0;
    guint name = 0;
    if (connection_ != nullptr && node != nullptr) {
      static const GDBusInterfaceVTable vtable{&on_method, &on_property, nullptr, {}};
      object = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                 this, nullptr, nullptr);
      name = g_bus_own_name_on_connection(connection_, kName, G_BUS_NAME_OWNER_FLAGS_NONE, &on_acquired, &on_lost,
                                          this, nullptr);
    } else {
      // Wakes the constructor with failure; the loop still runs until the constructor's stop()
      // quits it.
      report(false);
    }
    // Returns only after stop(); the teardown below undoes the setup in reverse and frees loop_
    // and context_ on this thread.
    g_main_loop_run(loop_);
    if (name != 0) g_bus_unown_name(name);
    if (object != 0) g_dbus_connection_unregister_object(connection_, object);
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    if (node != nullptr) g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Opens a connection of its own rather than the process's shared session bus, so closing it in
  // run() drops the watcher's name as a quitting panel would.
  static GDBusConnection* connect() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address == nullptr) return nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    return connection;
  }

  void report(bool owned) {
    std::lock_guard lock(mutex_);
    // A later on_lost, after the name was won, sets failed_ again, but only the constructor waits
    // on these flags.
    owned_ = owned;
    failed_ = !owned;
    changed_.notify_all();
  }

  static void on_acquired(GDBusConnection*, const gchar*, gpointer self) { static_cast<TrayHost*>(self)->report(true); }
  static void on_lost(GDBusConnection*, const gchar*, gpointer self) { static_cast<TrayHost*>(self)->report(false); }

  static void on_method(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto& host = *static_cast<TrayHost*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      // An item names its object path on the sender's connection, or a bus name of its own.
      const std::string item = service[0] == '/' ? std::string(sender) + service
                                                 : std::string(service) + "/StatusNotifierItem";
      {
        std::lock_guard lock(host.mutex_);
        host.items_.push_back(item);
      }
      g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", kName,
                                    "StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()), nullptr);
    }
    // Every method, RegisterStatusNotifierHost included, gets an empty reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                               GError**, gpointer data) {
    auto& host = *static_cast<TrayHost*>(data);
    // Every property other than these two is answered with the item list, read through items()
    // under mutex_.
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (const auto& item : host.items()) g_variant_builder_add(&items, "s", item.c_str());
    return g_variant_builder_end(&items);
  }

  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool owned_ = false;
  bool failed_ = false;
  std::vector<std::string> items_;
};

}  // namespace tervo::testing

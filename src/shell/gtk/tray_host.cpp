#include "shell/gtk/tray_host.h"

#include <fmt/format.h>
#include <gdk/gdkx.h>

#include <string>

namespace tervo::gtk {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// A watcher that does not answer in this time shows nothing we could count on.
constexpr int kWatcherTimeoutMs = 500;

bool notifier_host_registered(GDBusConnection* bus) {
  if (bus == nullptr) return false;
  // The bus itself answers whether the name has an owner; only a watcher that exists is asked.
  GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcher),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kWatcherTimeoutMs,
                                                nullptr, nullptr);
  if (owned == nullptr) return false;
  gboolean has_owner = FALSE;
  g_variant_get(owned, "(b)", &has_owner);
  g_variant_unref(owned);
  if (!has_owner) return false;

  // A watcher without a host registers the item and shows it nowhere.
  GVariant* answer = g_dbus_connection_call_sync(
      bus, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kWatcherTimeoutMs, nullptr, nullptr);
  if (answer == nullptr) return false;
  GVariant* value = nullptr;
  g_variant_get(answer, "(v)", &value);
  const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(answer);
  return registered;
}

bool system_tray_owned(GdkScreen* screen) {
  if (screen == nullptr) return false;
  GdkDisplay* display = gdk_screen_get_display(screen);
  if (!GDK_IS_X11_DISPLAY(display)) return false;
  const std::string selection = fmt::format("_NET_SYSTEM_TRAY_S{}", gdk_x11_screen_get_screen_number(screen));
  const Atom atom = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), atom) != None;
}

}  // namespace

bool tray_host_present(GDBusConnection* bus, GdkScreen* screen) {
  return notifier_host_registered(bus) || system_tray_owned(screen);
}

}  // namespace tervo::gtk

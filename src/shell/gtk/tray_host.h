#pragma once

// Whether anything on the desktop shows the tray icon and its menu.

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace tervo::gtk {

// A StatusNotifierItem host (a StatusNotifierWatcher on the session bus that reports a
// registered host) or an XEmbed system tray (an owner of the screen's _NET_SYSTEM_TRAY_S<n>
// selection). Asked afresh each time, so a panel started or ended since counts at once. Main
// thread; `bus` is null without a session bus.
bool tray_host_present(GDBusConnection* bus, GdkScreen* screen);

}  // namespace tervo::gtk

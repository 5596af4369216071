#include "platform/linux/launcher_gio.h"

#include <gio/gio.h>

#include <string>

namespace tervo {

void GioLauncher::open_url(std::string_view url) {
  // Launching returns once the handler process is started; nobody waits for the browser.
  GError* error = nullptr;
  const std::string address(url);
  if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) g_clear_error(&error);
}

void GioLauncher::open_privacy_pane(std::string_view) {}

}  // namespace tervo

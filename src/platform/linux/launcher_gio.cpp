#include "platform/linux/launcher_gio.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <string>

namespace tervo {
namespace {

// What stands in for the system's microphone pane: the desktops' own sound settings, each
// only on its own desktop (its OnlyShowIn and NotShowIn), then the mixers that serve any.
constexpr const char* kSoundSettings[] = {
    "gnome-sound-panel.desktop",        "kcm_pulseaudio.desktop",
    "mate-volume-control.desktop",      "cinnamon-settings-sound.desktop",
    "budgie-sound-panel.desktop",       "org.pulseaudio.pavucontrol.desktop",
    "pavucontrol.desktop",              "pavucontrol-qt.desktop",
};

// The installed program for a pane, or null; the caller owns it.
GAppInfo* pane_program(std::string_view pane) {
  if (pane != "Privacy_Microphone") return nullptr;  // nothing else has a place to open here
  for (const char* id : kSoundSettings) {
    GDesktopAppInfo* info = g_desktop_app_info_new(id);
    if (info == nullptr) continue;
    if (g_desktop_app_info_get_show_in(info, nullptr)) return G_APP_INFO(info);
    g_object_unref(info);
  }
  return nullptr;
}

}  // namespace

bool GioLauncher::open_url(std::string_view url) {
  // Launching returns once the handler process is started; nobody waits for the browser.
  // GIO's error text is not kept: some of its messages repeat the address.
  GError* error = nullptr;
  const std::string address(url);
  if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) return true;
  g_clear_error(&error);
  return false;
}

void GioLauncher::open_privacy_pane(std::string_view pane) {
  GAppInfo* program = pane_program(pane);
  if (program == nullptr) return;
  GError* error = nullptr;
  if (!g_app_info_launch(program, nullptr, nullptr, &error)) g_clear_error(&error);
  g_object_unref(program);
}

bool GioLauncher::can_open_privacy_pane(std::string_view pane) {
  GAppInfo* program = pane_program(pane);
  if (program == nullptr) return false;
  g_object_unref(program);
  return true;
}

}  // namespace tervo

#include "app/windows.h"

#include "settings/settings.h"

namespace tervo {

void show_window(AppContext& app, std::string_view label) {
  (void)app.shell().set_activation_policy(ActivationPolicy::Regular);
  auto window = app.shell().window(label);
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

void show_setup_or_settings(AppContext& app) {
  const bool setup_done = current_settings(app.state().settings_store).setup_done;
  show_window(app, setup_done ? "settings" : "setup");
}

void update_activation_policy(AppContext& app) {
  for (std::string_view label : {"setup", "settings"}) {
    auto window = app.shell().window(label);
    if (!window) continue;
    // A query that fails counts as a no.
    if (window->is_visible().value_or(false)) return;
    if (window->is_minimized().value_or(false)) return;
  }
  (void)app.shell().set_activation_policy(ActivationPolicy::Accessory);
}

}  // namespace tervo

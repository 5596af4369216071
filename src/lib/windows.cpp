#include "lib/windows.h"

#include "lib/diag_log.h"
#include "lib/shortcut_commands.h"
#include "settings/settings.h"
#include "update/updates.h"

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

void handle_window_event(AppContext& app, Window& window, WindowEvent& event) {
  if (event.kind != WindowEvent::Kind::CloseRequested) {
    follow_shortcut_recorder(app, window, event);
    return;
  }
  if (window.label() != "setup" && window.label() != "settings") return;
  event.prevent_close = true;
  (void)window.hide();
  // Without a tray host the tray's menu is drawn nowhere, and hiding the last window would
  // leave no way to quit: closing it quits. Asked at each close, so a panel that has come
  // since brings the hiding back.
  if (!app.shell().tray_has_host()) {
    diag_logf("{} closed without a tray host: quitting", window.label());
    app.shell().exit(0);
    return;
  }
  update_activation_policy(app);
}

void handle_tray_menu(AppContext& app, std::string_view item_id) {
  if (item_id == "quit") {
    // A running capture is not waited for.
    app.shell().exit(0);
  } else if (item_id == "settings") {
    show_window(app, "settings");
  } else if (item_id == "update") {
    // Not waited for: the check or installation runs on the runtime.
    app.runtime().spawn(on_update_clicked(app));
  }
}

}  // namespace tervo

/*
 * Brings windows forward, returns to the accessory policy once they are gone, and reloads pages
 * whose process ended, using the PageFaults in the shared state to hold back a page that keeps
 * ending.
 */
#include "app/windows.h"

#include <chrono>

#include "base/diag_log.h"
#include "settings/settings.h"

namespace tervo {

void show_window(AppContext& app, std::string_view label) {
  (void)app.shell().set_activation_policy(ActivationPolicy::Regular);
  auto window = app.shell().window(label);
  if (!window) return;
  // Showing the window is the need that a held-back page waits for, so its page loads again here
  // before the window appears.
  reload_page_if_waiting(app, *window);
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

void show_setup_or_settings(AppContext& app) {
  const bool setup_done = current_settings(app.state().settings_store).setup_done;
  show_window(app, setup_done ? "settings" : "setup");
}

void update_activation_policy(AppContext& app) {
  // Either window that is visible or minimised keeps the regular policy, so the loop returns
  // early; a window that does not exist counts for neither.
  for (std::string_view label : {"setup", "settings"}) {
    auto window = app.shell().window(label);
    if (!window) continue;
    // A query that fails counts as a no.
    if (window->is_visible().value_or(false)) return;
    if (window->is_minimized().value_or(false)) return;
  }
  (void)app.shell().set_activation_policy(ActivationPolicy::Accessory);
}

void reload_ended_page(AppContext& app, Window& window, std::string_view reason) {
  auto state = app.try_state();
  // Before the state exists, no ends are counted and the page always reloads at once.
  const bool now = !state || state->page_faults.with([&](PageFaults& faults) {
    return faults.note_ended(window.label(), PageFaults::Clock::now());
  });
  if (!now) {
    diag_logf("{}: page process ended ({}), {} times within a minute; reloading when next needed", window.label(),
              reason, kPageEndsAllowed + 1);
    return;
  }
  diag_logf("{}: page process ended ({}); reloading", window.label(), reason);
  (void)window.reload();
}

bool reload_page_if_waiting(AppContext& app, Window& window) {
  auto state = app.try_state();
  // Without the state there is nothing held back, so nothing reloads.
  if (!state || !state->page_faults.with([&](PageFaults& faults) { return faults.take_waiting(window.label()); })) {
    return false;
  }
  diag_logf("{}: reloading, needed again", window.label());
  (void)window.reload();
  return true;
}

}  // namespace tervo

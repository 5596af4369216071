#pragma once

// Bringing the setup and settings windows forward, the activation policy that follows them,
// and loading a page again whose process ended. Closing them and the tray menu are start-up's
// listeners (startup/startup.h).

#include <string_view>

#include "app/app_context.h"

namespace tervo {

// Makes the application regular, then shows, un-minimises and focuses the window with the
// label. Every failure is ignored; a missing window only leaves the policy changed.
void show_window(AppContext& app, std::string_view label);

// "settings" once the setup is done, else "setup".
void show_setup_or_settings(AppContext& app);

// Switches to the accessory policy when neither "setup" nor "settings" is visible or
// minimised.
void update_activation_policy(AppContext& app);

// The window's page process ended: logged with its reason, and the page loaded again, unless
// it ended twice before within a minute: then the page waits until it is needed again
// (`reload_page_if_waiting`). Main thread.
void reload_ended_page(AppContext& app, Window& window, std::string_view reason);

// Loads the window's page when it waits to be needed again; answers whether it did.
bool reload_page_if_waiting(AppContext& app, Window& window);

}  // namespace tervo

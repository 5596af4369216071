#pragma once

// Bringing the setup and settings windows forward, and the activation policy that follows
// them. Closing them and the tray menu are start-up's listeners (startup/startup.h).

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

}  // namespace tervo

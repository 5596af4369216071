#pragma once

// Bringing the setup and settings windows forward, hiding them on close, the activation
// policy that follows them, and the tray menu.

#include <string_view>

#include "lib/app_context.h"

namespace tervo {

// Makes the application regular, then shows, un-minimises and focuses the window with the
// label. Every failure is ignored; a missing window only leaves the policy changed.
void show_window(AppContext& app, std::string_view label);

// "settings" once the setup is done, else "setup".
void show_setup_or_settings(AppContext& app);

// Switches to the accessory policy when neither "setup" nor "settings" is visible or
// minimised.
void update_activation_policy(AppContext& app);

// Close requests on "setup" and "settings" hide the window instead; others go ahead. Focus
// changes and replaced pages go to the shortcut recorder.
void handle_window_event(AppContext& app, Window& window, WindowEvent& event);

// The tray menu's items by id: "settings", "update", "quit".
void handle_tray_menu(AppContext& app, std::string_view item_id);

}  // namespace tervo

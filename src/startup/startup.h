#pragma once

// Start-up and the application's side of the event loop: the hooks handed to the shell, the
// one-time setup when the loop is ready, and the run events.

#include <string_view>

#include "app/app_context.h"
#include "shell/shell.h"

namespace tervo {

// Hands the shell the setup hook, the window, tray, run-event listeners and the command
// dispatcher, then runs the event loop on the calling (main) thread. Once the loop has ended,
// abandons any installation in progress and answers the exit code. A shell that cannot be
// built is a fatal stop.
int run(AppContext& app);

// The setup hook: runs once on the main thread when the loop is ready and the windows exist.
// An error (the tray cannot be made) stops the start-up.
ShellResult<void> setup_app(AppContext& app);

// Only reopen is acted on: it brings back the setup or settings window. An exit request is
// never vetoed.
void handle_run_event(AppContext& app, RunEvent event);

// Close requests on "setup" and "settings" hide the window instead; one on the widget ends
// its dictation as the page's close button does and hides it. A page whose process ended is
// loaded again (the widget's running dictation ended as a failed capture, the widget hidden),
// or, when it keeps ending, when next needed. Focus changes and replaced pages go to the
// shortcut recorder.
void handle_window_event(AppContext& app, Window& window, WindowEvent& event);

// The tray menu's items by id: "settings", "update", "quit".
void handle_tray_menu(AppContext& app, std::string_view item_id);

// The tray icon and its menu: "Settings…", "Check for Updates…", a separator, "Quit Tervo
// Dictation".
TraySpec main_tray_spec();

}  // namespace tervo

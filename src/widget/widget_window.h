#pragma once

// The widget window's own commands and the thread that tells the page whether the pointer is
// over it (the widget never takes focus, so it gets no crossing events of its own).

#include <stop_token>

#include "commands/dispatcher.h"

namespace tervo {

CommandResult fit_widget_command(CommandInputs& inputs);
CommandResult hide_widget_command(CommandInputs& inputs);
CommandResult open_settings_command(CommandInputs& inputs);

// Resizes the window to width x height logical points (each clamped to 40..800), keeping its
// horizontal centre and the anchored edge; answers the anchor "top" or "bottom".
ShellResult<std::string> fit_widget(Window& window, double width, double height);

// One cycle of the hover watch: answers the new `inside`, logging and emitting
// "widget-hover" when it changed.
bool widget_hover_step(AppContext& app, bool inside);

// The hover watch: a step every 100 ms, `inside` starting false, until the stop is asked for
// (which only the end of the process does).
void watch_widget_hover(AppContext& app, std::stop_token stop);

// Starts watch_widget_hover on a thread of its own for the rest of the run; a thread that
// cannot be created is fatal.
void start_widget_hover_watch(AppContext& app);

}  // namespace tervo

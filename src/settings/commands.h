#pragma once

// The settings commands of the pages and the helpers the other settings writers share.

#include "commands/dispatcher.h"
#include "settings/settings.h"

namespace tervo {

CommandResult get_settings_command(CommandInputs& inputs);
CommandResult update_settings_command(CommandInputs& inputs);
CommandResult save_widget_position_command(CommandInputs& inputs);

// Answers a command with the settings as compact JSON.
CommandResult respond_settings(const Settings& settings);

// Tells the widget window about new settings; a failure to emit is ignored.
void emit_settings_changed(AppContext& app, const Settings& settings);

// The place to save for a window at (x, y) of the given outer size on the monitor (or none):
// anchored at the bottom when there is no monitor or the window's centre is below the
// monitor's; halvings truncate, as in signed 32-bit arithmetic.
Position widget_position(PhysicalPosition origin, PhysicalSize size, const std::optional<Monitor>& monitor);

}  // namespace tervo

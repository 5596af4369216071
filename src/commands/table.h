#pragma once

// The program's commands: one row per command (its name, whether it runs synchronously on the
// main thread or as a task on the runtime, and its body, which lives in the module that owns
// it).

#include <span>

#include "commands/dispatcher.h"

namespace tervo {

// The program's commands, sorted by name.
std::span<const CommandEntry> command_table();

// Delivers one call through the program's table (dispatch_from over command_table()).
bool dispatch_command(AppContext& app, CommandCall& call);

}  // namespace tervo

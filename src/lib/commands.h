#pragma once

// Bodies of the commands that belong to the shell's own modules (src/lib). Modules elsewhere
// declare theirs in their own headers.

#include "lib/dispatcher.h"

namespace tervo {

// log_frames: the widget's animation statistics, written as one log line.
CommandResult log_frames_command(CommandInputs& inputs);

}  // namespace tervo

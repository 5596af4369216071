#pragma once

// The widget's report of its animation.

#include "commands/dispatcher.h"

namespace tervo {

// log_frames: the widget's animation statistics, written as one log line.
CommandResult log_frames_command(CommandInputs& inputs);

}  // namespace tervo

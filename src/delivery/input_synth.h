#pragma once

// Creating the keyboard-input synthesiser for one action.

#include <expected>
#include <memory>
#include <string>

#include "app/app_context.h"
#include "platform/input_synth.h"

namespace tervo {

// The reason given when the system refuses synthetic input to this application.
inline constexpr std::string_view kNoTypingPermissionReason = "keyboard input is not permitted";

// Asks for the typing permission with the system's prompt, then makes a synthesiser. Errors
// are "input_unavailable:<reason>". Asking is also how the setup page raises the prompt.
[[nodiscard]] std::expected<std::unique_ptr<InputSynth>, std::string> new_input_synth(AppContext& app);

}  // namespace tervo

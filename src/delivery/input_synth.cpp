/*
 * Makes the synthesiser for one action: checks the typing permission, asking with the system
 * prompt, then asks the platform keyboard for a synthesiser; both failures start with
 * "input_unavailable:".
 */
#include "delivery/input_synth.h"

#include <fmt/format.h>

#include "platform/typing_permission.h"

namespace tervo {

std::expected<std::unique_ptr<InputSynth>, std::string> new_input_synth(AppContext& app) {
  if (!app.platform().typing->is_trusted_with_prompt()) {
    return std::unexpected(fmt::format("input_unavailable:{}", kNoTypingPermissionReason));
  }
  auto synth = app.platform().keyboard->create_synth();
  if (!synth) return std::unexpected(fmt::format("input_unavailable:{}", synth.error()));
  return std::move(*synth);
}

}  // namespace tervo

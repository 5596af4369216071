#pragma once

// Where the application keeps its files, by the XDG base directory rules: a variable that is
// unset, empty or not an absolute path counts as absent, and the default under the home
// directory is used instead.

#include <filesystem>
#include <optional>
#include <string_view>

namespace tervo {

// $XDG_CONFIG_HOME/<identifier>, else $HOME/.config/<identifier>; none when neither is set.
[[nodiscard]] std::optional<std::filesystem::path> config_directory(std::string_view identifier);

// $XDG_STATE_HOME/<identifier>, else $HOME/.local/state/<identifier>; none when neither is set.
[[nodiscard]] std::optional<std::filesystem::path> log_directory(std::string_view identifier);

}  // namespace tervo

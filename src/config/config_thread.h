#pragma once

#include "config/config.h"

namespace tervo {

inline constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

// Builds the configuration on a named thread with an 8 MiB stack and waits for it. A thread
// that cannot be created is fatal.
[[nodiscard]] BuiltInConfig build_config_on_thread(PageAssets assets);

}  // namespace tervo

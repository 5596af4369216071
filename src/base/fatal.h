#pragma once

#include <string_view>

namespace tervo {

// Ends the process at once: the message goes to standard error, then abort(). Nothing is
// cleaned up, so no lock can be observed half-changed by a destructor.
[[noreturn]] void fatal(std::string_view message) noexcept;

}  // namespace tervo

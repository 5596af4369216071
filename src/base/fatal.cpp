#include "base/fatal.h"

#include <unistd.h>

#include <cstdlib>

namespace tervo {

void fatal(std::string_view message) noexcept {
  // write(2) rather than iostreams: nothing here may allocate or take a lock.
  auto put = [](std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  };
  put(message);
  put("\n");
  std::abort();
}

}  // namespace tervo

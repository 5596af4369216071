#include "platform/linux/random_getentropy.h"

#include <unistd.h>

namespace tervo {

bool GetentropyRandom::fill(std::span<std::uint8_t> bytes) {
  // getentropy serves at most 256 bytes per call; callers ask in chunks of that size.
  return bytes.size() <= 256 && ::getentropy(bytes.data(), bytes.size()) == 0;
}

}  // namespace tervo

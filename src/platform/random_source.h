#pragma once

#include <cstdint>
#include <span>

namespace tervo {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills at most 256 bytes with cryptographically secure randomness; answers success.
  virtual bool fill(std::span<std::uint8_t> bytes) = 0;
};

}  // namespace tervo

/*
 * Fills buffers from getentropy, refusing any request over 256 bytes.
 */
#pragma once

#include "platform/random_source.h"

namespace tervo {

class GetentropyRandom : public RandomSource {
 public:
  bool fill(std::span<std::uint8_t> bytes) override;
};

}  // namespace tervo

#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace tervo {

// A sound ready to play; play after stop starts it from the beginning.
class Sound {
 public:
  virtual ~Sound() = default;
  virtual void stop() = 0;
  virtual void play() = 0;
};

class SoundOutput {
 public:
  virtual ~SoundOutput() = default;
  // A sound from the bytes of a WAV file (copied).
  virtual std::expected<std::unique_ptr<Sound>, std::string> make_sound(std::span<const std::uint8_t> wav) = 0;
};

}  // namespace tervo

#pragma once

#include <chrono>
#include <memory>

#include "platform/audio_out.h"

namespace tervo {

// Device buffers of fewer than 1,024 samples drop out under pulseaudio.
inline constexpr int kSoundBufferSamples = 2048;

// Sounds through SDL2 audio output, one output device per sound. A device is opened when its
// sound plays and closed once the sound has finished (or on stop), so that no stream of
// silence keeps the sound server awake between cues.
//
// SDL is told to leave SIGINT and SIGTERM alone; its audio subsystem is started with the
// first sound and stopped when the output and all its sounds are gone.
class SdlSoundOutput : public SoundOutput {
 public:
  SdlSoundOutput();
  ~SdlSoundOutput() override;
  SdlSoundOutput(const SdlSoundOutput&) = delete;
  SdlSoundOutput& operator=(const SdlSoundOutput&) = delete;

  std::expected<std::unique_ptr<Sound>, std::string> make_sound(std::span<const std::uint8_t> wav) override;

  struct Audio;

 private:
  std::shared_ptr<Audio> audio_;
};

}  // namespace tervo

#pragma once

// The audio input over SDL2: the default capture device with its own configuration, and
// capture streams that stop in bounded time even when the device has stalled.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio_in.h"

namespace tervo {

class SdlAudioInput : public AudioInput {
 public:
  // How long releasing a stream waits for SDL to close its device before leaving the close
  // to finish in the background.
  static constexpr std::chrono::milliseconds kCloseWait{1'500};
  // Sound per callback: two callbacks make one 40 ms frame, so each frame leaves as its last
  // sample arrives, and the widget gets a level every 20 ms.
  static constexpr std::chrono::milliseconds kBufferTime{20};

  // Starts SDL's audio subsystem (without SDL's signal handlers); `app_name` is what the sound
  // server shows for the stream.
  explicit SdlAudioInput(std::string app_name = "Tervo Dictation",
                         std::chrono::milliseconds close_wait = kCloseWait,
                         std::chrono::milliseconds buffer_time = kBufferTime);
  ~SdlAudioInput() override;
  SdlAudioInput(const SdlAudioInput&) = delete;
  SdlAudioInput& operator=(const SdlAudioInput&) = delete;

  // The default capture device. A start that finds none, or cannot describe or open it, first
  // starts SDL's audio afresh once (see start_afresh_locked).
  std::unique_ptr<AudioInputDevice> default_device() override;

  // Closes that gave up waiting and have not finished since, in this process.
  static int abandoned_closes();

 private:
  // Quits and starts SDL's audio again, so that its device list and its connection to the sound
  // server are new; every device still open (a cue's) is closed by SDL. Not while a capture
  // device is open or closing. Answers whether it did; with sdl_audio_mutex() held.
  bool start_afresh_locked(const std::string& error);

  std::optional<std::string> init_error_;  // SDL's audio is not started: why
  bool holds_subsystem_ = false;           // our reference to SDL's audio subsystem
  std::chrono::milliseconds close_wait_;
  std::chrono::milliseconds buffer_time_;
};

}  // namespace tervo

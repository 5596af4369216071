#pragma once

// The start and stop cues: two short WAV sounds built into the executable, played when
// listening starts and stops.

#include <cstdint>
#include <memory>
#include <span>

#include "app/app_context.h"
#include "platform/audio_out.h"

namespace tervo {

// Complete RIFF/WAVE files: PCM, mono, 48,000 Hz, 16-bit; 280 ms and 300 ms.
extern const std::span<const std::uint8_t> START_CUE_WAV;
extern const std::span<const std::uint8_t> STOP_CUE_WAV;

// The pair of sounds, start first. Made together on the first cue; never half made.
struct CueSounds {
  std::unique_ptr<Sound> start;
  std::unique_ptr<Sound> stop;
};

// Plays the start cue (true) or the stop cue (false), from the beginning, without stopping
// the other one. Never fails: sounds that cannot be made give silence and are tried again at
// the next cue. Runs on the main thread; called elsewhere, it is handed over to it.
void play_cue(AppContext& app, bool start);

// Empties the main thread's slot. It is also emptied when the main thread ends.
void release_cue_sounds();

}  // namespace tervo

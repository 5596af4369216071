#include "sound/cues.h"

#include <optional>

#include "embedded_files.h"

namespace tervo {

const std::span<const std::uint8_t> START_CUE_WAV = embedded::start_cue_wav();
const std::span<const std::uint8_t> STOP_CUE_WAV = embedded::stop_cue_wav();

namespace {

// Only the main thread ever fills it, so it needs no lock.
thread_local std::optional<CueSounds> cue_slot;

std::optional<CueSounds> make_cue_sounds(SoundOutput& output) {
  auto start = output.make_sound(START_CUE_WAV);
  if (!start) return std::nullopt;
  auto stop = output.make_sound(STOP_CUE_WAV);
  if (!stop) return std::nullopt;  // the start sound is released with `start`
  return CueSounds{std::move(*start), std::move(*stop)};
}

void play_cue_here(AppContext& app, bool start) {
  if (!cue_slot) {
    if (!app.platform().sound_output) return;
    cue_slot = make_cue_sounds(*app.platform().sound_output);
    if (!cue_slot) return;
  }
  Sound& sound = start ? *cue_slot->start : *cue_slot->stop;
  sound.stop();
  sound.play();
}

}  // namespace

void play_cue(AppContext& app, bool start) {
  (void)app.shell().run_on_main_thread([&app, start] { play_cue_here(app, start); });
}

void release_cue_sounds() { cue_slot.reset(); }

}  // namespace tervo

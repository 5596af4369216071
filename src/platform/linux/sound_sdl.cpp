#include "platform/linux/sound_sdl.h"

#include <SDL.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/sdl_audio.h"

namespace tervo {
namespace {

using Clock = std::chrono::steady_clock;

// What may still sit in the device's and the sound server's buffers once SDL's queue is
// empty; a device closed earlier cuts the end of the sound.
constexpr auto kDrainTime = std::chrono::milliseconds(300);
constexpr auto kRecheck = std::chrono::milliseconds(100);

// One sound's device; 0 while closed. A device of an earlier start of SDL's audio was closed
// by SDL when the microphone started the audio afresh.
struct Voice {
  SDL_AudioDeviceID device = 0;
  std::uint64_t generation = 0;
  [[nodiscard]] bool open() const { return device != 0 && generation == sdl_audio_generation(); }
};

}  // namespace

// Shared by the output and its sounds. Every SDL call of the output is made under `mutex`, the
// process's lock of SDL's audio (the microphone may start the audio afresh); the closer thread
// closes devices whose sound has finished.
struct SdlSoundOutput::Audio {
  std::mutex& mutex = sdl_audio_mutex();
  std::condition_variable changed;
  bool started = false;  // the audio subsystem
  bool ending = false;
  std::map<Voice*, Clock::time_point> playing;  // when to look whether each has finished
  std::thread closer;

  Audio() {
    closer = std::thread([this] { close_finished(); });
  }

  ~Audio() {
    {
      std::lock_guard lock(mutex);
      ending = true;
    }
    changed.notify_all();
    closer.join();
    std::lock_guard lock(mutex);
    if (started) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }

  void close_locked(Voice& voice) {
    if (voice.open()) SDL_CloseAudioDevice(voice.device);
    voice.device = 0;
    playing.erase(&voice);
  }

  void close_finished() {
    std::unique_lock lock(mutex);
    while (!ending) {
      if (playing.empty()) {
        changed.wait(lock);
        continue;
      }
      const auto next = std::min_element(playing.begin(), playing.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
      // A copy: the entry may go while the lock is released for the wait.
      const Clock::time_point deadline = next->second;
      if (Clock::now() < deadline) {
        changed.wait_until(lock, deadline);
        continue;
      }
      Voice& voice = *next->first;
      if (voice.open() && SDL_GetQueuedAudioSize(voice.device) > 0) {
        next->second = Clock::now() + kRecheck;
        continue;
      }
      close_locked(voice);
    }
  }
};

namespace {

class SdlSound : public Sound {
 public:
  SdlSound(std::shared_ptr<SdlSoundOutput::Audio> audio, SDL_AudioSpec spec, std::vector<std::uint8_t> pcm)
      : audio_(std::move(audio)), spec_(spec), pcm_(std::move(pcm)) {
    const int bytes_per_second = spec_.freq * spec_.channels * SDL_AUDIO_BITSIZE(spec_.format) / 8;
    duration_ = std::chrono::milliseconds(bytes_per_second > 0 ? pcm_.size() * 1000 / bytes_per_second : 0);
  }

  ~SdlSound() override {
    std::lock_guard lock(audio_->mutex);
    audio_->close_locked(voice_);
  }

  void stop() override {
    std::lock_guard lock(audio_->mutex);
    audio_->close_locked(voice_);
  }

  void play() override {
    {
      std::lock_guard lock(audio_->mutex);
      // A device still open from an earlier play is closed first, so the sound starts over.
      audio_->close_locked(voice_);
      SDL_AudioSpec wanted = spec_;
      wanted.samples = kSoundBufferSamples;
      wanted.callback = nullptr;  // the queue is fed whole, below
      // No changes allowed: SDL converts to whatever the device takes.
      voice_.device = SDL_OpenAudioDevice(nullptr, 0, &wanted, nullptr, 0);
      voice_.generation = sdl_audio_generation();
      if (voice_.device == 0) return;
      if (SDL_QueueAudio(voice_.device, pcm_.data(), static_cast<Uint32>(pcm_.size())) != 0) {
        audio_->close_locked(voice_);
        return;
      }
      SDL_PauseAudioDevice(voice_.device, 0);
      audio_->playing[&voice_] = Clock::now() + duration_ + kDrainTime;
    }
    audio_->changed.notify_all();
  }

 private:
  std::shared_ptr<SdlSoundOutput::Audio> audio_;
  SDL_AudioSpec spec_;
  std::vector<std::uint8_t> pcm_;
  std::chrono::milliseconds duration_{0};
  Voice voice_;
};

}  // namespace

SdlSoundOutput::SdlSoundOutput() : audio_(std::make_shared<Audio>()) {
  // Otherwise SDL turns SIGINT and SIGTERM into quit events nobody reads, and the process
  // can no longer be stopped by them.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
}

SdlSoundOutput::~SdlSoundOutput() = default;

std::expected<std::unique_ptr<Sound>, std::string> SdlSoundOutput::make_sound(std::span<const std::uint8_t> wav) {
  std::lock_guard lock(audio_->mutex);
  if (!audio_->started) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return std::unexpected(std::string(SDL_GetError()));
    audio_->started = true;
  }
  SDL_RWops* source = SDL_RWFromConstMem(wav.data(), static_cast<int>(wav.size()));
  if (!source) return std::unexpected(std::string(SDL_GetError()));
  SDL_AudioSpec spec{};
  Uint8* buffer = nullptr;
  Uint32 length = 0;
  if (!SDL_LoadWAV_RW(source, 1, &spec, &buffer, &length)) return std::unexpected(std::string(SDL_GetError()));
  std::vector<std::uint8_t> pcm(buffer, buffer + length);
  SDL_FreeWAV(buffer);
  return std::make_unique<SdlSound>(audio_, spec, std::move(pcm));
}

}  // namespace tervo

#include "platform/linux/audio_sdl_input.h"

#include <SDL.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/diag_log.h"
#include "platform/linux/sdl_audio.h"

namespace tervo {

namespace {

std::atomic<int> g_abandoned_closes{0};

// SDL keeps data of its own (the error text) for every thread that calls it, and frees it by
// itself only on threads it created. Our threads (one microphone thread per capture) release
// it when they end.
struct SdlThreadData {
  SdlThreadData() = default;
  SdlThreadData(const SdlThreadData&) = delete;
  SdlThreadData& operator=(const SdlThreadData&) = delete;
  ~SdlThreadData() { SDL_TLSCleanup(); }
};

void calling_sdl_on_this_thread() {
  thread_local SdlThreadData data;
  (void)data;
}

std::string sdl_error() {
  const char* text = SDL_GetError();
  return text ? text : "";
}

std::expected<SampleFormat, std::string> format_from_sdl(SDL_AudioFormat format) {
  const int bits = SDL_AUDIO_BITSIZE(format);
  if (SDL_AUDIO_ISFLOAT(format)) {
    if (bits == 32) return SampleFormat::F32;
    if (bits == 64) return SampleFormat::F64;
  } else if (SDL_AUDIO_ISSIGNED(format)) {
    switch (bits) {
      case 8: return SampleFormat::I8;
      case 16: return SampleFormat::I16;
      case 24: return SampleFormat::I24;
      case 32: return SampleFormat::I32;
      case 64: return SampleFormat::I64;
      default: break;
    }
  } else {
    switch (bits) {
      case 8: return SampleFormat::U8;
      case 16: return SampleFormat::U16;
      case 24: return SampleFormat::U24;
      case 32: return SampleFormat::U32;
      case 64: return SampleFormat::U64;
      default: break;
    }
  }
  return std::unexpected(fmt::format("unknown audio format 0x{:04x}", format));
}

using RawCallback = std::move_only_function<void(const Uint8*, int)>;
// Starts SDL's audio afresh after the error, with sdl_audio_mutex() held; answers whether it did.
using StartAfresh = std::function<bool(const std::string&)>;

// The userdata of an open SDL device. It must stay valid for as long as SDL may call the
// device's callback, that is until SDL_CloseAudioDevice has returned, which after a stall can
// be never. The stream's own callback is taken out of it, under the device lock, before the
// close begins, so a stalled close keeps nothing of the capture alive but this empty slot.
struct CallbackSlot {
  RawCallback on_data;
};

void SDLCALL deliver_capture(void* userdata, Uint8* data, int length) {
  auto* slot = static_cast<CallbackSlot*>(userdata);
  if (!slot->on_data) return;
  try {
    slot->on_data(data, length);
  } catch (...) {
    // Nothing may unwind into SDL's thread; the buffer is lost.
  }
}

// Why a close needs waking. SDL 2.26's PulseAudio capture thread waits for the source's next
// fragment inside pa_mainloop_iterate, with no time limit, and SDL_CloseAudioDevice only clears
// the device's flags and then joins that thread. The close therefore lasts until the source
// delivers again: at once while a stream runs steadily, but up to the source's whole latency
// in the first seconds of a stream (about two seconds for the monitor of a sound server's null
// sink, the first fragment of a capture whose start failed at once), and for ever while the
// source is suspended. A signal ends the wait (poll is never restarted after a handler), and the
// thread, finding the flags cleared, ends; so the closer's waiter signals SDL's thread until the
// close is done.
constexpr std::chrono::milliseconds kWakeInterval{10};

void on_wake_signal(int) {}

// A real-time signal that nothing else in the process handles, now handled by doing nothing,
// or 0 when every one is taken. SA_RESTART: any other call it interrupts simply carries on.
int wake_signal() {
  static const int number = [] {
    for (int n = SIGRTMAX; n > SIGRTMIN; --n) {
      struct sigaction current {};
      if (::sigaction(n, nullptr, &current) != 0) continue;
      if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
      struct sigaction action {};
      action.sa_handler = on_wake_signal;
      action.sa_flags = SA_RESTART;
      sigemptyset(&action.sa_mask);
      if (::sigaction(n, &action, nullptr) == 0) return n;
    }
    return 0;
  }();
  return number;
}

// Device ids are unique among open devices only: once a device is closed, SDL gives its id to
// the next device it opens, whose capture thread then bears the same name. So a capture device
// opens under this lock, which counts how often each id has gone to a capture, and a close's
// waiter looks for the thread and signals it under the same lock, only while the id is still
// the closing device's: a device that got the id since was opened after this one's close had
// ended, and its thread is left alone.
// The lock is the process's lock of SDL's audio (sdl_audio.h), which the cues take too.
std::unordered_map<SDL_AudioDeviceID, std::uint64_t> g_openings;  // under sdl_audio_mutex()
// Capture devices open or still closing, the stalled closes among them. SDL's audio is started
// afresh only while there are none: a restart closes every device again, and a close that
// stalled once would stall the restart with it.
int g_capture_devices = 0;  // under sdl_audio_mutex()

std::string thread_name(const std::filesystem::path& task) {
  std::ifstream comm(task / "comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Signals SDL's capture thread of the closing device, which got the id at the id's `opening`th
// capture opening. SDL names the thread "SDLAudioC<id>" as it starts (a backend that brings its
// own thread, such as PipeWire, has none, and its close does not wait for a fragment). Only while
// the signal's handler is still ours: a library that took the signal over later would have its
// own handler run on SDL's thread. A thread found here that ends before the signal reaches it leaves its id
// unused until the kernel has gone round all the others.
void wake_capture_thread(SDL_AudioDeviceID id, std::uint64_t opening) {
  const int signal = wake_signal();
  if (signal == 0) return;
  struct sigaction current {};
  if (::sigaction(signal, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
      current.sa_handler != on_wake_signal) {
    return;
  }
  // A device that is opening (rarely long, while the sound server is slow) only puts the
  // signal off to the next round.
  std::unique_lock lock(sdl_audio_mutex(), std::try_to_lock);
  if (!lock || g_openings[id] != opening) return;
  const std::string name = fmt::format("SDLAudioC{}", id);
  std::error_code error;
  for (std::filesystem::directory_iterator task("/proc/self/task", error), end; !error && task != end;
       task.increment(error)) {
    if (thread_name(task->path()) != name) continue;
    const std::string tid_text = task->path().filename().string();
    pid_t tid = 0;
    const auto [rest, parsed] = std::from_chars(tid_text.data(), tid_text.data() + tid_text.size(), tid);
    if (parsed == std::errc() && rest == tid_text.data() + tid_text.size()) {
      ::syscall(SYS_tgkill, ::getpid(), tid, signal);
    }
  }
}

// A close running on a thread of its own, so that a close stuck inside SDL for a reason no
// signal ends cannot hold up the thread that stops the capture for more than the wait.
struct CloseJob {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool abandoned = false;
};

void close_device(SDL_AudioDeviceID id, std::uint64_t opening, CallbackSlot* slot, std::chrono::milliseconds wait) {
  auto job = std::make_shared<CloseJob>();
  auto close = [id, slot, job] {
    calling_sdl_on_this_thread();
    SDL_CloseAudioDevice(id);
    delete slot;
    {
      std::lock_guard devices(sdl_audio_mutex());
      --g_capture_devices;
    }
    std::lock_guard lock(job->mutex);
    job->done = true;
    if (job->abandoned) --g_abandoned_closes;
    job->finished.notify_all();
  };
  std::thread closer;
  try {
    closer = std::thread(close);
  } catch (const std::system_error&) {
    close();  // no thread to spare: close here, unbounded
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(job->mutex);
  for (;;) {
    const auto next = std::min(std::chrono::steady_clock::now() + kWakeInterval, deadline);
    if (job->finished.wait_until(lock, next, [&] { return job->done; })) {
      lock.unlock();
      // Joined, so that nothing of the capture (thread, connection, stream) outlives its release.
      closer.join();
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    lock.unlock();
    wake_capture_thread(id, opening);
    lock.lock();
  }
  job->abandoned = true;
  ++g_abandoned_closes;
  lock.unlock();
  closer.detach();
  diag_log("microphone: device close stalled; left to finish in the background");
}

class SdlInputStream : public AudioStream {
 public:
  SdlInputStream(SDL_AudioDeviceID id, std::uint64_t opening, CallbackSlot* slot, std::chrono::milliseconds close_wait)
      : id_(id), opening_(opening), slot_(slot), close_wait_(close_wait) {}
  SdlInputStream(const SdlInputStream&) = delete;
  SdlInputStream& operator=(const SdlInputStream&) = delete;

  ~SdlInputStream() override {
    // SDL runs the callback with this lock held, and a stalled device waits outside it, so the
    // lock is always free soon. Once it is released, SDL can no longer reach our callback.
    calling_sdl_on_this_thread();
    RawCallback detached;
    SDL_LockAudioDevice(id_);
    detached = std::move(slot_->on_data);
    slot_->on_data = nullptr;
    SDL_UnlockAudioDevice(id_);
    detached = nullptr;  // the callback's state (and the frame sink) goes here, on our thread

    close_device(id_, opening_, slot_, close_wait_);
  }

  std::expected<void, std::string> start() override {
    SDL_PauseAudioDevice(id_, 0);
    started_ = true;
    return {};
  }

  // SDL marks a device that was removed or whose sound server went away as no longer
  // enabled, and then reports it stopped; it also queues an SDL_AUDIODEVICEREMOVED event, but
  // only for a program that pumps SDL's events, which this one does not.
  bool lost() override { return started_ && SDL_GetAudioDeviceStatus(id_) == SDL_AUDIO_STOPPED; }

 private:
  SDL_AudioDeviceID id_;
  std::uint64_t opening_;
  CallbackSlot* slot_;
  std::chrono::milliseconds close_wait_;
  std::atomic<bool> started_{false};
};

std::expected<std::unique_ptr<AudioStream>, std::string> open_capture(const InputConfig& config,
                                                                      SDL_AudioFormat format, RawCallback on_data,
                                                                      std::chrono::milliseconds close_wait,
                                                                      std::chrono::milliseconds buffer_time,
                                                                      const StartAfresh& afresh) {
  if (config.sample_rate == 0 || config.sample_rate > INT_MAX || config.channels == 0 || config.channels > 255) {
    return std::unexpected(fmt::format("unsupported input: {} Hz, {} channel(s)", config.sample_rate, config.channels));
  }
  calling_sdl_on_this_thread();
  auto slot = std::make_unique<CallbackSlot>();
  slot->on_data = std::move(on_data);

  SDL_AudioSpec desired{};
  desired.freq = static_cast<int>(config.sample_rate);
  desired.format = format;
  desired.channels = static_cast<Uint8>(config.channels);
  // Short callbacks rather than SDL's default of about 85 ms (see kBufferTime).
  const auto per_callback = static_cast<std::uint64_t>(config.sample_rate) *
                            static_cast<std::uint64_t>(std::max<std::int64_t>(buffer_time.count(), 1)) / 1000;
  desired.samples = static_cast<Uint16>(std::clamp<std::uint64_t>(per_callback, 1, 16'384));
  desired.callback = deliver_capture;
  desired.userdata = slot.get();
  SDL_AudioSpec obtained{};
  // No allowed changes: SDL converts whatever the device does to exactly this rate, channel
  // count and format.
  SDL_AudioDeviceID id = 0;
  std::uint64_t opening = 0;
  {
    std::lock_guard lock(sdl_audio_mutex());
    id = SDL_OpenAudioDevice(nullptr, 1, &desired, &obtained, 0);
    if (id == 0 && afresh && afresh(sdl_error())) id = SDL_OpenAudioDevice(nullptr, 1, &desired, &obtained, 0);
    if (id != 0) {
      opening = ++g_openings[id];
      ++g_capture_devices;
    }
  }
  if (id == 0) return std::unexpected(sdl_error());
  diag_logf("microphone: buffers of {} samples", obtained.samples);
  return std::make_unique<SdlInputStream>(id, opening, slot.release(), close_wait);
}

class SdlInputDevice : public AudioInputDevice {
 public:
  // `afresh` is empty when this start has already started SDL's audio afresh.
  SdlInputDevice(std::expected<InputConfig, std::string> config, std::chrono::milliseconds close_wait,
                 std::chrono::milliseconds buffer_time, StartAfresh afresh)
      : config_(std::move(config)), close_wait_(close_wait), buffer_time_(buffer_time), afresh_(std::move(afresh)) {}

  std::expected<InputConfig, std::string> default_config() override { return config_; }

  std::expected<std::unique_ptr<AudioStream>, std::string> build_i16_stream(const InputConfig& config,
                                                                           I16Callback on_data,
                                                                           StreamErrorCallback) override {
    return open_capture(
        config, AUDIO_S16SYS,
        [callback = std::move(on_data)](const Uint8* data, int length) mutable {
          callback(std::span(reinterpret_cast<const std::int16_t*>(data), static_cast<std::size_t>(length) / 2));
        },
        close_wait_, buffer_time_, afresh_);
  }

  // SDL2 tells a capture stream about nothing but data: a lost device just stops delivering
  // (AudioStream::lost tells), so the error callbacks have no caller here.
  std::expected<std::unique_ptr<AudioStream>, std::string> build_f32_stream(const InputConfig& config,
                                                                           F32Callback on_data,
                                                                           StreamErrorCallback) override {
    return open_capture(
        config, AUDIO_F32SYS,
        [callback = std::move(on_data)](const Uint8* data, int length) mutable {
          callback(std::span(reinterpret_cast<const float*>(data), static_cast<std::size_t>(length) / sizeof(float)));
        },
        close_wait_, buffer_time_, afresh_);
  }

 private:
  std::expected<InputConfig, std::string> config_;
  std::chrono::milliseconds close_wait_;
  std::chrono::milliseconds buffer_time_;
  StartAfresh afresh_;
};

// What SDL names the default capture device: nothing (no driver, or no capture device at all),
// its configuration, or why it cannot be described.
struct DefaultInput {
  bool present = false;
  std::expected<InputConfig, std::string> config = std::unexpected(std::string());
};

DefaultInput describe_default_input(const std::optional<std::string>& init_error) {
  // No audio driver at all (no sound server, no sound card SDL can open itself): no microphone.
  if (init_error) {
    diag_logf("microphone: no audio driver: {}", *init_error);
    return {false, std::unexpected(*init_error)};
  }
  char* name = nullptr;
  SDL_AudioSpec spec{};
  if (SDL_GetDefaultAudioInfo(&name, &spec, 1) != 0) {
    std::string error = sdl_error();
    // Without any capture device there is no microphone at all; otherwise the default one
    // exists but could not be described.
    return {SDL_GetNumAudioDevices(1) > 0, std::unexpected(std::move(error))};
  }
  SDL_free(name);

  auto format = format_from_sdl(spec.format);
  if (!format) return {true, std::unexpected(format.error())};
  InputConfig config;
  config.sample_rate = spec.freq > 0 ? static_cast<std::uint32_t>(spec.freq) : 0;
  config.channels = spec.channels;
  config.format = *format;
  if (config.sample_rate == 0 || config.channels == 0) {
    return {true, std::unexpected(fmt::format("default input reports {} Hz, {} channel(s)", spec.freq, spec.channels))};
  }
  return {true, config};
}

}  // namespace

SdlAudioInput::SdlAudioInput(std::string app_name, std::chrono::milliseconds close_wait,
                             std::chrono::milliseconds buffer_time)
    : close_wait_(close_wait), buffer_time_(buffer_time) {
  // Chosen once, before any capture needs it.
  (void)wake_signal();
  // SDL would otherwise take over SIGINT and SIGTERM.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (!app_name.empty()) SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, app_name.c_str());
  std::lock_guard lock(sdl_audio_mutex());
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    init_error_ = sdl_error();
  } else {
    holds_subsystem_ = true;
  }
}

SdlAudioInput::~SdlAudioInput() {
  std::lock_guard lock(sdl_audio_mutex());
  // Quitting would close every device again, including one whose close is still stuck.
  if (holds_subsystem_ && g_abandoned_closes.load() == 0) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

int SdlAudioInput::abandoned_closes() { return g_abandoned_closes.load(); }

bool SdlAudioInput::start_afresh_locked(const std::string& error) {
  if (g_capture_devices > 0) return false;
  diag_logf("microphone: audio started afresh after: {}", error);
  // Everything SDL knows of the sound server goes: its device list and default device (which
  // it does not always follow when a source goes and comes back), its connection (dead after
  // the server restarted), and every device still open, a cue's included.
  next_sdl_audio_generation();
  if (SDL_WasInit(SDL_INIT_AUDIO) != 0) {
    SDL_AudioQuit();
    if (SDL_AudioInit(nullptr) != 0) {
      init_error_ = sdl_error();
      return true;
    }
  }
  if (!holds_subsystem_) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
      init_error_ = sdl_error();
      return true;
    }
    holds_subsystem_ = true;
  }
  init_error_.reset();
  return true;
}

std::unique_ptr<AudioInputDevice> SdlAudioInput::default_device() {
  calling_sdl_on_this_thread();
  std::lock_guard lock(sdl_audio_mutex());
  // SDL's view of the sound server can be stale (a source that went and came back, a server
  // that restarted): a start that finds no usable device, or cannot open it, starts the audio
  // afresh once before it gives up.
  StartAfresh afresh = [this](const std::string& error) { return start_afresh_locked(error); };
  DefaultInput input = describe_default_input(init_error_);
  if (!input.present || !input.config) {
    const std::string error = input.config ? std::string("no capture device") : input.config.error();
    if (afresh(error)) {
      afresh = nullptr;
      input = describe_default_input(init_error_);
    }
  }
  if (!input.present) return nullptr;
  return std::make_unique<SdlInputDevice>(std::move(input.config), close_wait_, buffer_time_, std::move(afresh));
}

}  // namespace tervo

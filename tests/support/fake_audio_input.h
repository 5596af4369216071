#pragma once

// An in-memory audio input for unit tests: the test sets what the default device answers and
// delivers callback buffers itself, as the audio library's thread would.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/audio_in.h"

namespace tervo::testing {

class FakeAudioInput : public AudioInput {
 public:
  // What the default device answers.
  bool has_device = true;
  std::expected<InputConfig, std::string> config = InputConfig{48'000, 1, SampleFormat::F32};
  std::optional<std::string> build_error;
  std::optional<std::string> start_error;
  // Runs inside default_device() before it answers, on the microphone thread (to hold it up).
  std::function<void()> on_default_device;
  // The running device went away (unplugged, its sound server gone): its stream reports lost.
  std::atomic<bool> device_lost{false};

  // Everything asked of the fake, in order: "default_device", "default_config",
  // "build I16 16000 1", "start", "release".
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Waits until `call` has been recorded, up to the limit.
  bool wait_for_call(const std::string& call, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return std::ranges::find(calls_, call) != calls_.end(); });
  }

  // Delivers one buffer to the running stream, under the same lock that releasing the stream
  // takes (as the audio library does). Answers false when no stream of that format runs.
  bool deliver(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    if (!running_ || !running_->f32) return false;
    running_->f32(samples);
    return true;
  }
  bool deliver(std::span<const std::int16_t> samples) {
    std::lock_guard lock(mutex_);
    if (!running_ || !running_->i16) return false;
    running_->i16(samples);
    return true;
  }
  bool report_stream_error(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (!running_) return false;
    running_->on_error(text);
    return true;
  }

  std::unique_ptr<AudioInputDevice> default_device() override {
    record("default_device");
    if (on_default_device) on_default_device();
    if (!has_device) return nullptr;
    return std::make_unique<Device>(*this);
  }

 private:
  struct Callbacks {
    I16Callback i16;
    F32Callback f32;
    StreamErrorCallback on_error;
  };

  class Stream : public AudioStream {
   public:
    Stream(FakeAudioInput& owner, Callbacks callbacks) : owner_(owner), callbacks_(std::move(callbacks)) {}
    ~Stream() override {
      {
        std::lock_guard lock(owner_.mutex_);
        if (owner_.running_ == &callbacks_) owner_.running_ = nullptr;
      }
      callbacks_ = {};  // the callbacks' state goes before the release is reported
      owner_.record("release");
    }
    std::expected<void, std::string> start() override {
      owner_.record("start");
      if (owner_.start_error) return std::unexpected(*owner_.start_error);
      std::lock_guard lock(owner_.mutex_);
      owner_.running_ = &callbacks_;
      return {};
    }
    bool lost() override { return owner_.device_lost.load(); }

   private:
    FakeAudioInput& owner_;
    Callbacks callbacks_;
  };

  class Device : public AudioInputDevice {
   public:
    explicit Device(FakeAudioInput& owner) : owner_(owner) {}
    std::expected<InputConfig, std::string> default_config() override {
      owner_.record("default_config");
      return owner_.config;
    }
    std::expected<std::unique_ptr<AudioStream>, std::string> build_i16_stream(const InputConfig& c, I16Callback on_data,
                                                                             StreamErrorCallback on_error) override {
      return build("I16", c, Callbacks{std::move(on_data), {}, std::move(on_error)});
    }
    std::expected<std::unique_ptr<AudioStream>, std::string> build_f32_stream(const InputConfig& c, F32Callback on_data,
                                                                             StreamErrorCallback on_error) override {
      return build("F32", c, Callbacks{{}, std::move(on_data), std::move(on_error)});
    }

   private:
    std::expected<std::unique_ptr<AudioStream>, std::string> build(const char* format, const InputConfig& c,
                                                                   Callbacks callbacks) {
      owner_.record(fmt::format("build {} {} {}", format, c.sample_rate, c.channels));
      if (owner_.build_error) return std::unexpected(*owner_.build_error);
      return std::make_unique<Stream>(owner_, std::move(callbacks));
    }
    FakeAudioInput& owner_;
  };

  // Notifies under the lock: a test that waits for the last call may destroy the fake as soon
  // as it wakes.
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  Callbacks* running_ = nullptr;
};

}  // namespace tervo::testing

#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "base/runtime.h"
#include "config/config.h"
#include "shell/shell.h"

namespace tervo {

class AudioInput;
class DeviceName;
class Keychain;
class KeyboardInput;
class Launcher;
class MicrophonePermission;
class Pasteboard;
class RandomSource;
class SoundOutput;
class TypingPermission;
class UpdaterService;
class Workspace;
struct Updates;

// The platform services, handed to the application once at start-up. They outlive it.
struct Platform {
  Workspace* workspace = nullptr;
  TypingPermission* typing = nullptr;
  MicrophonePermission* microphone = nullptr;
  KeyboardInput* keyboard = nullptr;
  Pasteboard* pasteboard = nullptr;
  // The selection that terminals paste with Shift+Insert (PRIMARY on X11); none where the
  // system has only the one clipboard.
  Pasteboard* selection = nullptr;
  Keychain* keychain = nullptr;
  AudioInput* audio_input = nullptr;
  SoundOutput* sound_output = nullptr;
  Launcher* launcher = nullptr;
  DeviceName* device_name = nullptr;
  RandomSource* random = nullptr;
  UpdaterService* updater = nullptr;
};

// The application handle: what every command, callback, thread and task reaches the outside
// world and the shared state through. It lives for the whole process.
// A value registered once by the setup hook on the main thread and read from any thread after:
// the flag publishes it. A second registration is refused and its value dropped.
template <class T>
class SetOnce {
 public:
  bool set(std::shared_ptr<T> value) {
    if (set_.load(std::memory_order_acquire)) return false;
    value_ = std::move(value);
    set_.store(true, std::memory_order_release);
    return true;
  }
  [[nodiscard]] const std::shared_ptr<T>* get() const {
    return set_.load(std::memory_order_acquire) ? &value_ : nullptr;
  }

 private:
  std::shared_ptr<T> value_;
  std::atomic<bool> set_{false};
};

class AppContext {
 public:
  AppContext(Shell& shell, Platform platform, const BuiltInConfig& config, Runtime& runtime)
      : shell_(shell), platform_(platform), config_(config), runtime_(runtime) {}
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;
  // Asks the background threads to stop and waits for them. The product never gets here (it
  // leaves through exit), but a test's context must not outlive its threads.
  ~AppContext();

  // Runs `body` on a thread of its own for as long as the context lives; the body returns
  // once its token asks it to (or earlier, when its work is done). The context joins every
  // such thread before it goes, so a body may use the context until it returns. A thread that
  // cannot be created is fatal.
  void start_background_thread(std::function<void(std::stop_token)> body);

  [[nodiscard]] Shell& shell() const { return shell_; }
  [[nodiscard]] const Platform& platform() const { return platform_; }
  [[nodiscard]] const BuiltInConfig& config() const { return config_; }
  [[nodiscard]] Runtime& runtime() const { return runtime_; }

  // Registers the state once; a second registration is refused and the value dropped.
  bool manage_state(std::shared_ptr<AppState> state);
  // The registered state, or null before the setup hook created it.
  [[nodiscard]] std::shared_ptr<AppState> try_state() const;
  // The registered state; its absence is a fatal stop.
  [[nodiscard]] AppState& state() const;

  // The update state, registered once by the setup hook like the state; a second
  // registration is refused. Its absence when the update module needs it is a fatal stop.
  bool manage_updates(std::shared_ptr<Updates> updates);
  [[nodiscard]] std::shared_ptr<Updates> try_updates() const;
  [[nodiscard]] Updates& updates() const;

 private:
  Shell& shell_;
  Platform platform_;
  const BuiltInConfig& config_;
  Runtime& runtime_;
  SetOnce<AppState> state_;
  SetOnce<Updates> updates_;
  std::mutex threads_mutex_;
  struct BackgroundThread {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<BackgroundThread> threads_;  // finished ones are joined when the next starts
};

// The error a command gets when it needs the state before it exists.
std::string state_error(std::string_view command);

}  // namespace tervo

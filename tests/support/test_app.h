#pragma once

// An application context over the fakes, for tests that exercise application code end to end
// without a desktop.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app_context.h"
#include "commands/dispatcher.h"
#include "commands/table.h"
#include "config/config.h"
#include "fake_audio_input.h"
#include "fake_platform.h"
#include "fake_shell.h"
#include "fake_updater.h"

namespace tervo::testing {

struct TestApp {
  FakeShell shell;
  FakeWorkspace workspace;
  FakeTypingPermission typing;
  FakeMicrophonePermission microphone;
  FakeKeyboardInput keyboard;
  FakePasteboard pasteboard;
  FakePasteboard selection;
  FakeKeychain keychain;
  FakeSoundOutput sound;
  FakeAudioInput audio_input;
  FakeLauncher launcher;
  FakeDeviceName device_name;
  FakeRandomSource random;
  FakeUpdaterService updater;
  BuiltInConfig config = create_context(PageAssets{});
  Runtime runtime{2, 2};
  AppContext context{shell, platform(), config, runtime};

  Platform platform() {
    Platform p;
    p.workspace = &workspace;
    p.typing = &typing;
    p.microphone = &microphone;
    p.keyboard = &keyboard;
    p.pasteboard = &pasteboard;
    p.selection = &selection;
    p.keychain = &keychain;
    p.audio_input = &audio_input;
    p.sound_output = &sound;
    p.launcher = &launcher;
    p.device_name = &device_name;
    p.random = &random;
    p.updater = &updater;
    return p;
  }
};

// A page call dispatched as the shell would; its answer lands here from whichever thread gives
// it.
struct PendingAnswer {
  struct Slot {
    std::mutex mutex;
    std::optional<CommandResult> answer;
  };
  std::shared_ptr<Slot> slot = std::make_shared<Slot>();
  bool dispatched = false;  // false: no such command

  [[nodiscard]] bool answered() const {
    std::lock_guard lock(slot->mutex);
    return slot->answer.has_value();
  }
  // The answer; only once answered.
  [[nodiscard]] CommandResult answer() const {
    std::lock_guard lock(slot->mutex);
    return *slot->answer;
  }
};

// Dispatches on the calling thread and returns at once, answered or not.
inline PendingAnswer dispatch_call(AppContext& context, std::string name, std::string args = "{}",
                                   std::shared_ptr<Window> window = nullptr) {
  PendingAnswer pending;
  CommandCall call{std::move(name), std::move(args), std::move(window),
                   [slot = pending.slot](CommandResult result) {
                     std::lock_guard lock(slot->mutex);
                     slot->answer = std::move(result);
                   }};
  pending.dispatched = dispatch_command(context, call);
  return pending;
}

// Dispatches a page call as the shell would and waits for its answer, running the tasks that
// other threads hand to the main thread meanwhile.
inline CommandResult call_command(AppContext& context, FakeShell& shell, std::string name, std::string args = "{}",
                                  std::shared_ptr<Window> window = nullptr) {
  const auto pending = dispatch_call(context, std::move(name), std::move(args), std::move(window));
  if (!pending.dispatched) return std::unexpected(std::string("no such command"));
  if (!shell.run_main_tasks_until([&] { return pending.answered(); })) {
    return std::unexpected(std::string("no answer"));
  }
  return pending.answer();
}

inline CommandResult call_command(TestApp& app, std::string name, std::string args = "{}",
                                  std::shared_ptr<Window> window = nullptr) {
  return call_command(app.context, app.shell, std::move(name), std::move(args), std::move(window));
}

}  // namespace tervo::testing

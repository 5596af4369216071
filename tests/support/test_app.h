#pragma once

// An application context over the fakes, for tests that exercise application code end to end
// without a desktop.

#include <memory>

#include "fake_audio_input.h"
#include "fake_platform.h"
#include "fake_shell.h"
#include "fake_updater.h"
#include "lib/app_context.h"
#include "lib/config.h"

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

}  // namespace tervo::testing

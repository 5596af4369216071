#include <chrono>
#include <cstdlib>

#include "app/app_context.h"
#include "base/fatal.h"
#include "base/runtime.h"
#include "config/config_thread.h"
#include "platform/linux/audio_sdl_input.h"
#include "platform/linux/device_name_linux.h"
#include "platform/linux/input_x11.h"
#include "platform/linux/keychain_libsecret.h"
#include "platform/linux/launcher_gio.h"
#include "platform/linux/mic_permission_linux.h"
#include "platform/linux/pasteboard_gtk.h"
#include "platform/linux/random_getentropy.h"
#include "platform/linux/sound_sdl.h"
#include "platform/linux/typing_permission_x11.h"
#include "platform/linux/workspace_x11.h"
#include "shell/gtk/gtk_shell.h"
#include "startup/startup.h"
#include "update/signed_updater.h"
#ifdef TERVO_TEST_HOOKS
#include "shell/gtk/test_control.h"
#endif

namespace {

template <class T>
std::unique_ptr<T> open_or_stop(std::expected<std::unique_ptr<T>, std::string> opened) {
  if (!opened) tervo::fatal("error while starting Tervo Dictation: " + opened.error());
  return std::move(*opened);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef TERVO_TEST_HOOKS
  // The test build checks for updates at the stand-in service with the test's own key.
  if (const char* endpoint = std::getenv("TERVO_TEST_UPDATE_ENDPOINT"); endpoint != nullptr && *endpoint != '\0') {
    tervo::override_update_endpoint(endpoint);
  }
  if (const char* key = std::getenv("TERVO_TEST_UPDATE_PUBKEY"); key != nullptr && *key != '\0') {
    tervo::override_update_public_key(key);
  }
#endif
  auto config = tervo::build_config_on_thread(tervo::embedded_page_assets());
#ifdef TERVO_TEST_VERSION
  // The "next version" build of the update tests: the same program under another version.
  if (auto version = tervo::parse_semantic_version(TERVO_TEST_VERSION)) config.version = *version;
#endif

#ifdef TERVO_TEST_HOOKS
  // The test build talks to the stand-in service whose address the test chose.
  if (const char* base = std::getenv("TERVO_TEST_API_BASE"); base != nullptr && *base != '\0') {
    tervo::override_api_base(base);
  }
#endif

  tervo::GioLauncher launcher;
  tervo::gtk::GtkShell shell(argc, argv, launcher);
  // The options first: --help, --version and a wrong option end here, before anything opens
  // the display; so does a launch without a usable X display, with a message that says so.
  if (const auto done = shell.read_options(config)) return *done;

  tervo::LinuxDeviceName device_name;
  tervo::GetentropyRandom random;
  tervo::XTestTypingPermission typing;
  tervo::LinuxMicrophonePermission microphone;
  tervo::LibsecretKeychain keychain;
  tervo::SdlAudioInput audio_input;
  tervo::SdlSoundOutput sound_output;
  tervo::GtkPasteboard pasteboard(shell);
  tervo::GtkPasteboard selection(shell, tervo::GtkPasteboard::Selection::Primary);
  auto workspace = open_or_stop(tervo::X11Workspace::open());
  auto keyboard = open_or_stop(tervo::X11KeyboardInput::open());

  // Obtained by the update module for each check, so a key that is not valid fails every
  // check with its reason.
  tervo::SignedUpdaterOptions update_options;
  update_options.endpoint = config.services.updater.endpoints.empty() ? "" : config.services.updater.endpoints.front();
  update_options.public_key = config.services.updater.public_key;
  update_options.running = config.version;
  update_options.installed = shell.executable();
#ifdef TERVO_TEST_HOOKS
  // The update tests give up a stalled download without waiting the product's 30 s, and hold
  // an installation in its middle longer than the product's 5 s for --version.
  const auto test_time = [](const char* name, std::chrono::milliseconds& time) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return;
    if (const long ms = std::strtol(text, nullptr, 10); ms > 0) time = std::chrono::milliseconds(ms);
  };
  test_time("TERVO_TEST_UPDATE_STALL_MS", update_options.stall_time);
  test_time("TERVO_TEST_UPDATE_VERSION_MS", update_options.version_time);
#endif
  tervo::SignedUpdaterService updater(std::move(update_options));

  tervo::Platform platform;
  platform.workspace = workspace.get();
  platform.typing = &typing;
  platform.microphone = &microphone;
  platform.keyboard = keyboard.get();
  platform.pasteboard = &pasteboard;
  platform.selection = &selection;
  platform.keychain = &keychain;
  platform.audio_input = &audio_input;
  platform.sound_output = &sound_output;
  platform.launcher = &launcher;
  platform.device_name = &device_name;
  platform.random = &random;
  platform.updater = &updater;

  tervo::Runtime runtime;
  tervo::AppContext app(shell, platform, config, runtime);
#ifdef TERVO_TEST_HOOKS
  tervo::gtk::TestControl control(shell);
#endif

  const int code = tervo::run(app);
  if (shell.restarting()) {
    // The windows and their web processes are gone; the tasks end before the image is
    // replaced, from this thread.
    runtime.stop(std::chrono::seconds(5));
    shell.relaunch();
  }
  // std::exit, not a return: the runtime's workers may be inside blocking work (a capture, a
  // request) that quitting does not wait for, and returning would join them.
  std::exit(code);
}

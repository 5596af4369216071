#include "setup/permissions.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "account/keychain.h"
#include "app/windows.h"
#include "base/diag_log.h"
#include "delivery/input_synth.h"
#include "platform/launcher.h"
#include "platform/mic_permission.h"
#include "platform/typing_permission.h"
#include "settings/settings.h"

namespace tervo {
namespace {

constexpr std::string_view kMicrophonePane = "Privacy_Microphone";
constexpr std::string_view kAccessibilityPane = "Privacy_Accessibility";

// Only the setup window listens; a missing window is not an error worth reporting.
void emit_permissions(AppContext& app) { (void)app.shell().emit_to("setup", "permissions", "null"); }

bool is_setup_page_id(std::string_view page) {
  return !page.empty() && page.size() <= 16 &&
         std::all_of(page.begin(), page.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

MicPermission mic_permission(AppContext& app) {
  const auto status = app.platform().microphone->authorization_status();
  if (!status || *status == 0) return MicPermission::Undecided;
  return *status == 3 ? MicPermission::Allowed : MicPermission::Denied;
}

std::string_view mic_permission_name(MicPermission permission) {
  switch (permission) {
    case MicPermission::Allowed: return "Allowed";
    case MicPermission::Denied: return "Denied";
    case MicPermission::Undecided: break;
  }
  return "Undecided";
}

std::string_view mic_permission_json_name(MicPermission permission) {
  switch (permission) {
    case MicPermission::Allowed: return "allowed";
    case MicPermission::Denied: return "denied";
    case MicPermission::Undecided: break;
  }
  return "undecided";
}

bool typing_allowed(AppContext& app) { return app.platform().typing->is_trusted(); }

void watch_permissions_loop(AppContext& app, std::uint64_t generation, std::chrono::milliseconds interval,
                            std::stop_token stop) {
  AppState& state = app.state();
  bool typing0 = typing_allowed(app);
  MicPermission mic0 = mic_permission(app);
  std::mutex mutex;
  std::condition_variable_any woken;
  // The generation is tested before the sleep, so an outdated watcher may still report what
  // its last poll saw. A stop (the application going away) ends the sleep at once.
  while (state.watch_gen.load(std::memory_order_relaxed) == generation) {
    std::unique_lock lock(mutex);
    woken.wait_for(lock, stop, interval, [] { return false; });  // nothing wakes it but a stop
    if (stop.stop_requested()) return;
    lock.unlock();
    const bool typing = typing_allowed(app);
    const MicPermission mic = mic_permission(app);
    if (typing != typing0 || mic != mic0) {
      diag_logf("setup: typing allowed {}, microphone {}", typing, mic_permission_name(mic));
      emit_permissions(app);
      const bool granted = (!typing0 && typing) || (mic0 != MicPermission::Allowed && mic == MicPermission::Allowed);
      if (granted) show_window(app, "setup");
    }
    typing0 = typing;
    mic0 = mic;
  }
}

void on_microphone_access(AppContext& app, bool granted) {
  diag_logf("setup: microphone {}", granted ? "allowed" : "denied");
  emit_permissions(app);
}

void open_privacy_pane(AppContext& app, std::string_view name) { app.platform().launcher->open_privacy_pane(name); }

bool setup_can_complete_without_asking(AppContext& app) {
  if (!read_api_key(app)) return false;
  if (!typing_allowed(app)) return false;
  const auto status = app.platform().microphone->authorization_status();
  return status && *status == 3;
}

namespace {

bool mark_setup_done_without_asking(AppContext& app) {
  SettingsStore& store = app.state().settings_store;
  if (current_settings(store).setup_done) return false;
  mark_setup_done(store);
  diag_log("setup: already set up");
  return true;
}

}  // namespace

bool complete_setup_without_asking(AppContext& app) {
  if (current_settings(app.state().settings_store).setup_done) return false;
  if (!setup_can_complete_without_asking(app)) return false;
  return mark_setup_done_without_asking(app);
}

void complete_setup_without_asking_then(AppContext& app, std::function<void()> then) {
  if (current_settings(app.state().settings_store).setup_done) return then();
  asio::post(app.runtime().blocking_pool(), [&app, then = std::move(then)]() mutable {
    const bool can_complete = setup_can_complete_without_asking(app);
    (void)app.shell().run_on_main_thread([&app, can_complete, then = std::move(then)] {
      // Decided on the main thread, where every other change of the setup is made.
      if (can_complete) mark_setup_done_without_asking(app);
      then();
    });
  });
}

CommandResult typing_allowed_command(CommandInputs& in) { return json_answer(Json(typing_allowed(in.app()))); }

asio::awaitable<CommandResult> setup_status_command(CommandInputs inputs) {
  AppContext& app = inputs.app();
  nlohmann::ordered_json status;
  status["typing"] = typing_allowed(app);
  status["microphone"] = mic_permission_json_name(mic_permission(app));
  const std::optional<std::string> email = co_await read_account_email_off_main(app);
  status["email"] = email ? nlohmann::ordered_json(*email) : nlohmann::ordered_json(nullptr);
  // Without a tray host nothing shows that the application runs once setup is finished: the
  // guide then says how to come back to the settings.
  status["tray_host"] = app.shell().tray_has_host();
  co_return status.dump();
}

CommandResult watch_permissions_command(CommandInputs& in) {
  auto state = in.state();
  if (!state) return std::unexpected(state.error());
  auto on = in.boolean("on");
  if (!on) return std::unexpected(on.error());

  const std::uint64_t generation = (*state)->watch_gen.fetch_add(1, std::memory_order_relaxed) + 1;
  if (*on) {
    AppContext& app = in.app();
    app.start_background_thread([&app, generation](std::stop_token stop) {
      watch_permissions_loop(app, generation, kPermissionPollInterval, stop);
    });
  }
  return json_null();
}

CommandResult request_microphone_command(CommandInputs& in) {
  AppContext& app = in.app();
  MicrophonePermission& microphone = *app.platform().microphone;
  const auto status = microphone.authorization_status();
  if (status && *status == 3) return json_null();
  if (status && *status != 0) {
    // Once refused, the system will not ask again; the user has to change it in the pane.
    open_privacy_pane(app, kMicrophonePane);
    return json_null();
  }
  diag_log("setup: microphone prompt");
  if (status) {
    microphone.request_access([&app](bool granted) { on_microphone_access(app, granted); });
  } else {
    diag_log("setup: microphone denied");
    emit_permissions(app);
  }
  return json_null();
}

CommandResult open_privacy_settings_command(CommandInputs& in) {
  auto pane = in.text("pane");
  if (!pane) return std::unexpected(pane.error());
  AppContext& app = in.app();
  if (*pane == "microphone") {
    open_privacy_pane(app, kMicrophonePane);
  } else if (*pane == "accessibility") {
    // Asking for a synthesiser is what makes the system show its accessibility prompt; the
    // synthesiser itself is not wanted.
    if (!typing_allowed(app)) (void)new_input_synth(app);
    open_privacy_pane(app, kAccessibilityPane);
  }
  return json_null();
}

CommandResult privacy_panes_command(CommandInputs& in) {
  Launcher& launcher = *in.app().platform().launcher;
  Json panes = Json::array();
  if (launcher.can_open_privacy_pane(kAccessibilityPane)) panes.push_back("accessibility");
  if (launcher.can_open_privacy_pane(kMicrophonePane)) panes.push_back("microphone");
  return panes.dump();
}

CommandResult log_setup_command(CommandInputs& in) {
  auto page = in.text("page");
  if (!page) return std::unexpected(page.error());
  // The id comes from a page; only plain lower-case words reach the log.
  if (is_setup_page_id(*page)) diag_logf("setup: page {}", *page);
  return json_null();
}

CommandResult finish_setup_command(CommandInputs& in) {
  auto window = in.window();
  if (!window) return std::unexpected(window.error());
  auto state = in.state();
  if (!state) return std::unexpected(state.error());

  // Saved without "settings-changed": the widget has nothing to redraw for it.
  change_settings((*state)->settings_store, [](Settings& settings) { settings.setup_done = true; });
  diag_log("setup: finished");
  (void)(*window)->hide();
  update_activation_policy(in.app());
  return json_null();
}

}  // namespace tervo

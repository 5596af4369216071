#include "startup/startup.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "account/keychain.h"
#include "account/sign_in.h"
#include "app/windows.h"
#include "base/diag_log.h"
#include "base/fatal.h"
#include "capture/commands.h"
#include "commands/dispatcher.h"
#include "commands/table.h"
#include "config/directories.h"
#include "embedded_files.h"
#include "platform/typing_permission.h"
#include "settings/settings.h"
#include "setup/permissions.h"
#include "shortcut/commands.h"
#include "shortcut/shortcut.h"
#include "update/updates.h"
#include "widget/widget_window.h"

namespace tervo {
namespace {

bool wayland_session() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return (display != nullptr && *display != '\0') || (type != nullptr && std::string_view(type) == "wayland");
}

// The widget is the page of every dictation and lives as long as the application: a close
// request (a window list's, a pager's) ends the dictation as the page's own close button
// does, and hides it. The page hears of it first and forgets the dictation, so the session's
// end that follows the cancel finds it idle.
void close_widget(AppContext& app, Window& widget, WindowEvent& event) {
  event.prevent_close = true;
  (void)app.shell().emit_to("widget", "widget-closed", "null");
  auto state = app.try_state();
  const bool cancelled = state && end_capture(app, *state, LiveCancel{});
  (void)widget.hide();
  diag_log(cancelled ? "widget closed: capture cancelled" : "widget closed: hidden");
}

}  // namespace

TraySpec main_tray_spec() {
  TraySpec spec;
  spec.id = "main";
  spec.tooltip = "Tervo Dictation";
  spec.icon_png = embedded::tray_template_png();
  spec.icon_symbolic_svg = embedded::tray_symbolic_svg();
  spec.icon_is_template = true;
  spec.menu_on_left_click = true;
  spec.menu = {
      {"settings", "Settings\u2026"},
      {"update", "Check for Updates\u2026"},
      {"", ""},
      {"quit", "Quit Tervo Dictation"},
  };
  return spec;
}

ShellResult<void> setup_app(AppContext& app) {
  const BuiltInConfig& config = app.config();

  // The diagnostic log. Nothing may be logged before this; without a resolvable directory
  // nothing is logged for the whole run, and a directory that cannot be made only makes the
  // later writes fail.
  if (auto directory = log_directory(config.identifier)) {
    std::error_code ignored;
    std::filesystem::create_directories(*directory, ignored);
    set_log_path(*directory / "diag.log");
  }

  // The launch line.
  diag_logf("launch {}.{}.{}; typing allowed {}", config.version.major, config.version.minor, config.version.patch,
            app.platform().typing->is_trusted());
  // The app runs through XWayland there. Most compositors let an X11 client's key grab fire only
  // while another X11 window has the focus, and synthetic input reaches X11 windows only: said
  // here, so that the log explains a shortcut that never fires in a native Wayland app.
  if (wayland_session()) diag_log("wayland session: the shortcut and typing reach x11 windows only");

  // The settings: any failure gives the defaults, silently; nothing is created here.
  SettingsStore settings = load_settings(config_directory(config.identifier));

  // A stored shortcut that is not allowed falls back to the default for this run only. The
  // stored text stays as the user wrote it, in memory and so through every later save: only a
  // set_shortcut that succeeds writes a shortcut's canonical text.
  auto hotkey = validate_shortcut(current_settings(settings).shortcut);
  if (!hotkey) hotkey = validate_shortcut(kDefaultShortcut);
  if (!hotkey) fatal("the default shortcut is valid");

  // The shared state.
  app.manage_state(std::make_shared<AppState>(std::move(settings), *hotkey));

  // The tray: this shell makes the menu and the tray icon in one request; a failure stops the
  // start-up.
  if (auto made = app.shell().create_tray(main_tray_spec()); !made) return std::unexpected(made.error());
  if (!app.shell().tray_has_host()) diag_log("tray: no host shows the icon; closing the setup or settings window quits");

  // The update state around the tray's update item, registered beside the state.
  app.manage_updates(std::make_shared<Updates>(app.shell().menu_item("update")));

  // The main shortcut: a refusal is logged and leaves shortcut_registered false; there is no fallback.
  register_main_shortcut(app);

  // The hover watch.
  start_widget_hover_watch(app);

  // The periodic update checks.
  start_update_checks(app);

  // Listening starts before the launch links are handled, so no link falls between.
  app.shell().add_link_listener([&app](const std::string& link) { handle_sign_in_link(app, link); });

  // A link that started the application finds nothing pending: it is answered "stale".
  if (auto links = app.shell().launch_links()) {
    for (const auto& link : *links) handle_sign_in_link(app, link);
  }

  // Setup is marked done without asking when a key is stored and both permissions hold; the
  // first window follows once that is decided (the keyring is read off the main thread).
  complete_setup_without_asking_then(app, [&app] { show_setup_or_settings(app); });
  return {};
}

void handle_run_event(AppContext& app, RunEvent event) {
  if (event != RunEvent::Reopen) return;
  // The user asks for the window: its refresh may ask for a locked keyring's password again.
  allow_keyring_prompt(app);
  show_setup_or_settings(app);
}

int run(AppContext& app) {
  // Link delivery and the global-shortcut service are part of the shell itself; the
  // updater is registered here by its module.
  ShellHooks hooks;
  hooks.setup = [&app] { return setup_app(app); };
  hooks.on_run_event = [&app](RunEvent event) { handle_run_event(app, event); };
  hooks.on_window_event = [&app](Window& window, WindowEvent& event) { handle_window_event(app, window, event); };
  hooks.on_tray_menu = [&app](std::string_view item_id) { handle_tray_menu(app, item_id); };
  hooks.dispatch = [&app](CommandCall& call) { return dispatch_command(app, call); };
  hooks.on_shortcut = [&app](const ParsedShortcut& shortcut, ShortcutState state) {
    handle_shortcut(app, shortcut, state);
  };
  hooks.on_recorded_shortcut = [&app](const ParsedShortcut& shortcut) { handle_recorded_shortcut(app, shortcut); };
  hooks.on_keyboard_changed = [&app](const KeyboardChange& change) { handle_keyboard_change(app, change); };

  auto code = app.shell().run(app.config(), std::move(hooks));
  if (!code) fatal("error while starting Tervo Dictation: " + code.error());
  // The loop has ended: an installation that is still going (a quit in its middle) takes its
  // temporary file with it rather than leave it beside the executable.
  if (UpdaterService* updater = app.platform().updater) updater->abandon_installations();
  return *code;
}

void handle_window_event(AppContext& app, Window& window, WindowEvent& event) {
  if (event.kind == WindowEvent::Kind::PageReplaced || event.kind == WindowEvent::Kind::PageProcessEnded) {
    forget_sign_in_listener(app, window.label());
  }
  if (event.kind == WindowEvent::Kind::PageProcessEnded) {
    follow_shortcut_recorder(app, window, event);
    if (window.label() == "widget") {
      // The page was the dictation's controller: a dictation it ran can no longer finish, and
      // its window would show nothing.
      if (auto state = app.try_state()) end_capture(app, *state, LiveFailure{"page_gone"});
      (void)window.hide();
    }
    reload_ended_page(app, window, event.reason);
    return;
  }
  if (event.kind != WindowEvent::Kind::CloseRequested) {
    follow_shortcut_recorder(app, window, event);
    // The user turns to a window whose page waits to be needed again.
    if (event.kind == WindowEvent::Kind::FocusChanged && window.is_focused().value_or(false)) {
      reload_page_if_waiting(app, window);
    }
    return;
  }
  if (window.label() == "widget") {
    close_widget(app, window, event);
    return;
  }
  if (window.label() != "setup" && window.label() != "settings") return;
  event.prevent_close = true;
  (void)window.hide();
  // Without a tray host the tray's menu is drawn nowhere, and hiding the last window would
  // leave no way to quit: closing it quits. Asked at each close, so a panel that has come
  // since brings the hiding back.
  if (!app.shell().tray_has_host()) {
    diag_logf("{} closed without a tray host: quitting", window.label());
    app.shell().exit(0);
    return;
  }
  update_activation_policy(app);
}

void handle_tray_menu(AppContext& app, std::string_view item_id) {
  if (item_id == "quit") {
    // A running capture is not waited for.
    app.shell().exit(0);
  } else if (item_id == "settings") {
    allow_keyring_prompt(app);
    show_window(app, "settings");
  } else if (item_id == "update") {
    // Not waited for: the check or installation runs on the runtime.
    app.runtime().spawn(on_update_clicked(app));
  }
}

}  // namespace tervo

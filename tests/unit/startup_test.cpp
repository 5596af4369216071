#include "startup/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/diag_log.h"
#include "commands/table.h"
#include "embedded_files.h"
#include "files.h"
#include "settings/settings.h"
#include "shortcut/shortcut.h"
#include "test_app.h"
#include "update/updates.h"

namespace fs = std::filesystem;

namespace tervo {
namespace {

using testing::read_file;
using testing::write_file;
using Json = nlohmann::json;

// A home directory of its own, with the XDG variables unset so the defaults under it apply.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("tervo-startup-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_STATE_HOME");
  }
  void TearDown() override { fs::remove_all(home_); }

  // The setup hook, then its first window, which follows once the keyring has answered on
  // the blocking pool.
  ::testing::AssertionResult start_up() {
    if (auto made = setup_app(app_.context); !made) return ::testing::AssertionFailure() << made.error();
    const auto shown = [&] {
      return app_.shell.setup->is_visible().value_or(false) || app_.shell.settings->is_visible().value_or(false);
    };
    if (!app_.shell.run_main_tasks_until(shown)) return ::testing::AssertionFailure() << "no window was shown";
    return ::testing::AssertionSuccess();
  }

  fs::path log_file() const { return home_ / ".local/state/io.tervo.dictation/diag.log"; }
  fs::path settings_file() const { return home_ / ".config/io.tervo.dictation/settings.json"; }

  fs::path home_;
  testing::TestApp app_;
};

TEST_F(StartupTest, FirstLaunchLogsMakesTheStateAndTheTrayAndShowsTheSetupWindow) {
  bool state_before_tray = false;
  bool setup_hidden_at_tray = false;
  std::string log_at_tray;
  app_.shell.on_create_tray = [&](const TraySpec&) {
    state_before_tray = app_.context.try_state() != nullptr;
    setup_hidden_at_tray = !app_.shell.setup->visible;
    log_at_tray = read_file(log_file());
  };

  ASSERT_TRUE(start_up());

  // The log comes first; its first line names the version and the typing permission.
  EXPECT_EQ(log_path(), log_file());
  const std::string log = read_file(log_file());
  EXPECT_NE(log.find(" launch 0.2.2; typing allowed true\n"), std::string::npos) << log;
  EXPECT_EQ(log, log_at_tray);

  // The state exists before the tray, which exists before any window is shown.
  EXPECT_TRUE(state_before_tray);
  EXPECT_TRUE(setup_hidden_at_tray);
  EXPECT_EQ(app_.context.state().settings_store.file_path, settings_file());
  EXPECT_EQ(current_settings(app_.context.state().settings_store), Settings{});

  ASSERT_TRUE(app_.shell.tray.has_value());
  const TraySpec& tray = *app_.shell.tray;
  EXPECT_EQ(tray.id, "main");
  EXPECT_EQ(tray.tooltip, "Tervo Dictation");
  EXPECT_TRUE(tray.icon_is_template);
  EXPECT_TRUE(tray.menu_on_left_click);
  EXPECT_EQ(tray.icon_png.data(), embedded::tray_template_png().data());
  EXPECT_EQ(tray.icon_symbolic_svg.data(), embedded::tray_symbolic_svg().data());
  ASSERT_EQ(tray.menu.size(), 4u);
  EXPECT_EQ(tray.menu[0].id, "settings");
  EXPECT_EQ(tray.menu[0].text, "Settings\xE2\x80\xA6");
  EXPECT_EQ(tray.menu[1].id, "update");
  EXPECT_EQ(tray.menu[1].text, "Check for Updates\xE2\x80\xA6");
  EXPECT_TRUE(tray.menu[2].is_separator());
  EXPECT_EQ(tray.menu[3].id, "quit");
  EXPECT_EQ(tray.menu[3].text, "Quit Tervo Dictation");
  // The update state drives the tray's update item.
  ASSERT_NE(app_.context.try_updates(), nullptr);
  EXPECT_EQ(app_.context.updates().menu_item, app_.shell.menu_item("update"));
  EXPECT_FALSE(app_.context.updates().pending.snapshot().has_value());

  EXPECT_TRUE(app_.shell.setup->visible);
  EXPECT_FALSE(app_.shell.settings->visible);
  EXPECT_FALSE(app_.shell.widget->visible);
  EXPECT_EQ(app_.shell.policies, std::vector{ActivationPolicy::Regular});
  // Start-up writes no settings file.
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(StartupTest, SaysWhenNoTrayHostShowsTheIcon) {
  const auto says = [&] {
    return read_file(log_file()).find(" tray: no host shows the icon; closing the setup or settings window quits\n") !=
           std::string::npos;
  };
  ASSERT_TRUE(setup_app(app_.context).has_value());
  EXPECT_FALSE(says());

  testing::TestApp without;
  without.shell.tray_host = false;
  ASSERT_TRUE(setup_app(without.context).has_value());
  EXPECT_TRUE(says());
}

TEST_F(StartupTest, SaysWhenTheSessionIsAWaylandOne) {
  struct Case {
    const char* wayland_display;  // null: unset
    const char* session_type;
    bool says;
  };
  const Case cases[] = {
      {nullptr, nullptr, false}, {"wayland-0", nullptr, true}, {nullptr, "wayland", true},
      {"", "x11", false},        {nullptr, "tty", false},      {"wayland-1", "x11", true},
  };
  const char* const line = " wayland session: the shortcut and typing reach x11 windows only\n";
  // The test's own session stays as it was for the tests after this one.
  std::vector<std::pair<const char*, std::optional<std::string>>> before;
  for (const char* variable : {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE"}) {
    const char* value = std::getenv(variable);
    before.emplace_back(variable, value ? std::optional<std::string>(value) : std::nullopt);
  }
  for (const auto& c : cases) {
    const std::string name = std::string(c.wayland_display ? c.wayland_display : "(unset)") + " " +
                             (c.session_type ? c.session_type : "(unset)");
    for (const auto& [variable, value] :
         {std::pair{"WAYLAND_DISPLAY", c.wayland_display}, std::pair{"XDG_SESSION_TYPE", c.session_type}}) {
      if (value != nullptr) {
        ::setenv(variable, value, 1);
      } else {
        ::unsetenv(variable);
      }
    }
    fs::remove(log_file());
    testing::TestApp app;
    ASSERT_TRUE(setup_app(app.context).has_value()) << name;
    const std::string log = read_file(log_file());
    EXPECT_EQ(log.find(line) != std::string::npos, c.says) << name << "\n" << log;
  }
  for (const auto& [variable, value] : before) {
    if (value) {
      ::setenv(variable, value->c_str(), 1);
    } else {
      ::unsetenv(variable);
    }
  }
}

TEST_F(StartupTest, TheKeyringIsReadOffTheMainThreadAndTheFirstWindowWaitsForIt) {
  // A key stored and both permissions held: the setup completes without asking, once the
  // keyring answers; until then the main thread is free and no window is shown.
  app_.keychain.items[{std::string(build_identifier()), "dictation-key"}] = "sk-1";
  std::promise<void> keyring;
  app_.keychain.hold = keyring.get_future().share();
  ASSERT_TRUE(setup_app(app_.context).has_value());
  EXPECT_FALSE(*app_.shell.setup->is_visible());
  EXPECT_FALSE(*app_.shell.settings->is_visible());
  keyring.set_value();
  ASSERT_TRUE(app_.shell.run_main_tasks_until([&] { return *app_.shell.settings->is_visible(); }));
  EXPECT_FALSE(*app_.shell.setup->is_visible());
  EXPECT_TRUE(current_settings(app_.context.state().settings_store).setup_done);
  EXPECT_NE(read_file(log_file()).find(" setup: already set up\n"), std::string::npos);
}

TEST_F(StartupTest, TheLaunchLineReportsWhetherTypingIsAllowed) {
  app_.typing.trusted = false;
  ASSERT_TRUE(start_up());
  EXPECT_NE(read_file(log_file()).find(" launch 0.2.2; typing allowed false\n"), std::string::npos);
}

TEST_F(StartupTest, ShowsTheSettingsWindowOnceSetupIsDone) {
  write_file(settings_file(), R"({"setup_done":true,"color":"moss"})");
  ASSERT_TRUE(start_up());
  EXPECT_TRUE(app_.shell.settings->visible);
  EXPECT_FALSE(app_.shell.setup->visible);
  EXPECT_EQ(current_settings(app_.context.state().settings_store).color, "moss");
}

TEST_F(StartupTest, AnUnreadableSettingsFileGivesTheDefaultsAndIsLeftAlone) {
  write_file(settings_file(), R"({"setup_done":true,)");
  ASSERT_TRUE(start_up());
  EXPECT_EQ(current_settings(app_.context.state().settings_store), Settings{});
  EXPECT_TRUE(app_.shell.setup->visible);
  EXPECT_EQ(read_file(settings_file()), R"({"setup_done":true,)");
}

TEST_F(StartupTest, WithoutAnyDirectoryNothingIsLoggedOrSavedAndTheAppStillStarts) {
  ::unsetenv("HOME");
  ASSERT_TRUE(start_up());
  EXPECT_FALSE(log_path().has_value());
  EXPECT_FALSE(app_.context.state().settings_store.file_path.has_value());
  EXPECT_TRUE(app_.shell.setup->visible);
}

TEST_F(StartupTest, ALogDirectoryThatCannotBeMadeStillSetsThePath) {
  write_file(home_ / "not-a-directory", "");
  ::setenv("XDG_STATE_HOME", (home_ / "not-a-directory").c_str(), 1);
  ASSERT_TRUE(start_up());
  EXPECT_EQ(log_path(), home_ / "not-a-directory/io.tervo.dictation/diag.log");
  EXPECT_TRUE(app_.shell.setup->visible);
}

TEST_F(StartupTest, ATrayThatCannotBeMadeFailsTheSetupBeforeAnyWindowIsShown) {
  app_.shell.tray_failure = "no status notifier";
  auto result = setup_app(app_.context);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "no status notifier");
  EXPECT_FALSE(app_.shell.setup->visible);
  EXPECT_TRUE(app_.shell.policies.empty());
}

// The stored shortcut text is the user's: a text that is not allowed gives the default for the
// run only, and a text in another spelling is registered as what it names. Either way the
// settings keep the text as stored, get_settings answers it, and every save that does not set a
// shortcut writes it back unchanged; only a set_shortcut that succeeds writes a canonical text.
TEST_F(StartupTest, TheStoredShortcutTextStaysAsWrittenUntilASetShortcutSucceeds) {
  struct Case {
    const char* stored;
    const char* registered;
    bool allowed;
  };
  const Case cases[] = {
      {"control+alt+KeyK", "control+alt+KeyK", true},
      {"Alt+Shift+space", "shift+alt+Space", true},   // another spelling of the default
      {"ctrl+alt+KeyQ", "control+alt+KeyQ", true},    // a word the canonical text does not use
      {"Option+Shift+SPACE", "shift+alt+Space", true},
      {"control+Space", "shift+alt+Space", false},    // reserved
      {"super+Space", "shift+alt+Space", false},      // reserved
      {"ctrl+KeyQ", "shift+alt+Space", false},        // one modifier with a key other than Space
      {"shift++Space", "shift+alt+Space", false},     // not a shortcut at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    testing::TestApp app;
    const std::string file = std::string(R"({"mode":"english","shortcut":")") + c.stored + R"("})";
    write_file(settings_file(), file);
    std::size_t registrations_at_tray = 1;
    app.shell.on_create_tray = [&](const TraySpec&) { registrations_at_tray = app.shell.shortcuts.calls.size(); };
    ASSERT_TRUE(setup_app(app.context).has_value());
    EXPECT_EQ(registrations_at_tray, 0u);  // the tray comes first
    EXPECT_EQ(app.shell.shortcuts.calls, std::vector<std::string>{std::string("register ") + c.registered});
    EXPECT_TRUE(app.context.state().shortcut_registered.load());
    EXPECT_EQ(app.context.state().hotkey.snapshot(), validate_shortcut(c.registered));
    EXPECT_EQ(read_file(settings_file()), file);  // start-up writes nothing

    const auto call = [&](const char* name, const std::string& args) {
      CommandResult answer = std::unexpected(std::string("no answer"));
      CommandCall call{name, args, nullptr, [&](CommandResult r) { answer = std::move(r); }};
      EXPECT_TRUE(dispatch_command(app.context, call));
      return answer;
    };
    const auto stored_shortcut = [&] { return Json::parse(read_file(settings_file()))["shortcut"]; };

    const auto settings = call("get_settings", "{}");
    ASSERT_TRUE(settings.has_value()) << settings.error();
    EXPECT_EQ(Json::parse(*settings)["shortcut"], c.stored);
    EXPECT_EQ(Json::parse(*settings)["mode"], "english");

    // A change of another setting saves the stored text as it was.
    const auto updated = call("update_settings", R"({"patch":{"color":"teal"}})");
    ASSERT_TRUE(updated.has_value()) << updated.error();
    EXPECT_EQ(Json::parse(*updated)["shortcut"], c.stored);
    EXPECT_EQ(stored_shortcut(), c.stored);
    EXPECT_EQ(Json::parse(read_file(settings_file()))["color"], "teal");

    // Setting the stored text itself writes it canonically, or is refused and changes nothing.
    const auto set = call("set_shortcut", Json{{"shortcut", c.stored}}.dump());
    if (c.allowed) {
      ASSERT_TRUE(set.has_value()) << set.error();
      EXPECT_EQ(Json::parse(*set)["shortcut"], c.registered);
      EXPECT_EQ(stored_shortcut(), c.registered);
    } else {
      EXPECT_EQ(set, CommandResult(std::unexpected(std::string("not_allowed"))));
      EXPECT_EQ(stored_shortcut(), c.stored);
      EXPECT_EQ(app.shell.shortcuts.calls.size(), 1u);
    }
  }
}

TEST_F(StartupTest, AShortcutTheSystemRefusesIsLoggedAndTheStartGoesOn) {
  app_.shell.shortcuts.refused[validate_shortcut(kDefaultShortcut)->id] = "held by another application";
  ASSERT_TRUE(start_up());
  EXPECT_FALSE(app_.context.state().shortcut_registered.load());
  EXPECT_NE(read_file(log_file()).find(" shortcut unavailable: held by another application\n"), std::string::npos);
  EXPECT_TRUE(app_.shell.setup->visible);
}

TEST_F(StartupTest, OnlyTheReopenEventShowsAWindow) {
  ASSERT_TRUE(start_up());
  app_.shell.setup->visible = false;
  for (RunEvent event : {RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}) {
    handle_run_event(app_.context, event);
  }
  EXPECT_FALSE(app_.shell.setup->visible);
  EXPECT_EQ(app_.shell.exit_code, std::nullopt);

  handle_run_event(app_.context, RunEvent::Reopen);
  EXPECT_TRUE(app_.shell.setup->visible);
  mark_setup_done(app_.context.state().settings_store);
  handle_run_event(app_.context, RunEvent::Reopen);
  EXPECT_TRUE(app_.shell.settings->visible);
}

TEST_F(StartupTest, LinksAtLaunchAreStaleAndLaterLinksReachTheSignIn) {
  const std::string valid =
      "tervo-dictation://signed-in?code=" + std::string(43, 'c') + "&state=" + std::string(22, 's');
  app_.shell.links_at_launch = {valid, "tervo-dictation://signed-in", valid};
  ASSERT_TRUE(start_up());
  // Nothing of a sign-in survives a restart: both valid links are stale, the invalid one
  // leaves no trace.
  auto stale_lines = [&] {
    const std::string log = read_file(log_file());
    std::size_t count = 0;
    for (std::size_t at = 0; (at = log.find(" sign in: link for no current sign-in\n", at)) != std::string::npos;
         ++at) {
      ++count;
    }
    return count;
  };
  EXPECT_EQ(stale_lines(), 2u);
  // The pages have not loaded yet: the answer waits for each until it listens, the newest only.
  EXPECT_TRUE(app_.shell.emitted("sign-in").empty());
  app_.shell.deliver_link(valid);
  EXPECT_EQ(stale_lines(), 3u);
  EXPECT_TRUE(app_.shell.emitted("sign-in").empty());
  for (const auto& page : {app_.shell.setup, app_.shell.settings}) {
    ASSERT_EQ(testing::call_command(app_, "sign_in_listening", "{}", page), CommandResult("null"));
  }
  const std::vector<testing::EmittedEvent> stale = {{"setup", "sign-in", R"("stale")"},
                                                    {"settings", "sign-in", R"("stale")"}};
  EXPECT_EQ(app_.shell.emitted("sign-in"), stale);

  // Once they listen, the answer goes out at once.
  app_.shell.deliver_link(valid);
  EXPECT_EQ(stale_lines(), 4u);
  EXPECT_EQ(app_.shell.emitted("sign-in").size(), 4u);

  // A page that loads again listens to nothing until it says so once more.
  WindowEvent replaced{WindowEvent::Kind::PageReplaced};
  handle_window_event(app_.context, *app_.shell.settings, replaced);
  app_.shell.deliver_link(valid);
  EXPECT_EQ(app_.shell.emitted("sign-in").size(), 5u);
  ASSERT_EQ(testing::call_command(app_, "sign_in_listening", "{}", app_.shell.settings), CommandResult("null"));
  EXPECT_EQ(app_.shell.emitted("sign-in").size(), 6u);
}

TEST_F(StartupTest, ALauncherOrTrayOpeningLetsTheKeyringAskForItsPasswordAgain) {
  ASSERT_TRUE(start_up());
  KeyringPrompts& prompts = app_.context.state().keyring_prompts;
  const std::function<void()> openings[] = {
      [&] { handle_run_event(app_.context, RunEvent::Reopen); },
      [&] { handle_tray_menu(app_.context, "settings"); },
  };
  for (const auto& open : openings) {
    prompts.declined = true;
    open();
    EXPECT_FALSE(prompts.declined);
  }
  // The tray's other items are no request for a window.
  prompts.declined = true;
  handle_tray_menu(app_.context, "no-such-item");
  EXPECT_TRUE(prompts.declined);
}

TEST_F(StartupTest, AFailedQueryOfTheLaunchLinksIsIgnored) {
  app_.shell.launch_links_failure = "no links";
  ASSERT_TRUE(start_up());
  EXPECT_TRUE(app_.shell.setup->visible);
  EXPECT_TRUE(app_.shell.emitted().empty());
}

TEST_F(StartupTest, RunHandsTheShellTheSetupHookTheListenersAndTheDispatcher) {
  EXPECT_EQ(run(app_.context), 0);
  ASSERT_TRUE(app_.shell.hooks.has_value());
  ShellHooks& hooks = *app_.shell.hooks;
  // The setup hook ran; its first window follows the keyring's answer.
  EXPECT_TRUE(app_.shell.run_main_tasks_until([&] { return *app_.shell.setup->is_visible(); }));

  // Commands reach the dispatcher; unknown names are left to the shell.
  std::optional<CommandResult> answer;
  CommandCall call{"get_settings", "{}", nullptr, [&](CommandResult result) { answer = std::move(result); }};
  EXPECT_TRUE(hooks.dispatch(call));
  ASSERT_TRUE(answer.has_value() && answer->has_value());
  EXPECT_EQ(**answer, serialize_settings(Settings{}));
  CommandCall unknown{"Get_settings", "{}", nullptr, [](CommandResult) {}};
  EXPECT_FALSE(hooks.dispatch(unknown));

  // Close requests, reopen and the tray go to their handlers.
  WindowEvent close;
  hooks.on_window_event(*app_.shell.setup, close);
  EXPECT_TRUE(close.prevent_close);
  EXPECT_FALSE(app_.shell.setup->visible);
  hooks.on_run_event(RunEvent::Reopen);
  EXPECT_TRUE(app_.shell.setup->visible);
  hooks.on_tray_menu("settings");
  EXPECT_TRUE(app_.shell.settings->visible);
  hooks.on_tray_menu("quit");
  EXPECT_EQ(app_.shell.exit_code, 0);

  // The main shortcut's press goes to handle_shortcut, which shows the widget.
  hooks.on_shortcut(*validate_shortcut(kDefaultShortcut), ShortcutState::Pressed);
  EXPECT_TRUE(app_.shell.widget->visible);
  EXPECT_EQ(app_.shell.emitted("dictation-toggle").size(), 1u);

  // The recorder's presses and the keyboard's changes go to theirs.
  app_.context.state().recording_shortcut.store(true);
  hooks.on_recorded_shortcut(*validate_shortcut(kDefaultShortcut));
  EXPECT_EQ(app_.shell.emitted("shortcut-pressed"),
            (std::vector<testing::EmittedEvent>{{"settings", "shortcut-pressed", "\"shift+alt+Space\""}}));
  hooks.on_keyboard_changed(KeyboardChange{{}, "", {{*key_code("KeyY"), "Z"}}});
  EXPECT_EQ(app_.shell.emitted("key-labels").size(), 2u);
}

TEST_F(StartupTest, RunAnswersTheExitCodeTheLoopEndedWith) {
  app_.shell.exit_code = 3;
  EXPECT_EQ(run(app_.context), 3);
  // Once the loop has ended, an installation still going is abandoned.
  std::lock_guard lock(app_.updater.mutex);
  EXPECT_EQ(app_.updater.abandons, 1);
}

TEST_F(StartupTest, RunStopsWhenTheApplicationCannotBeBuilt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  app_.shell.run_failure = "cannot open the display";
  EXPECT_DEATH(run(app_.context), "error while starting Tervo Dictation: cannot open the display");
}

}  // namespace
}  // namespace tervo

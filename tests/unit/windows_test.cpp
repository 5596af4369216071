#include "app/windows.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "settings/settings.h"
#include "startup/startup.h"
#include "test_app.h"

namespace tervo {
namespace {

using testing::FakeWindow;

class WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.context.manage_state(std::make_shared<AppState>(load_settings(std::nullopt), ParsedShortcut{}));
  }
  void set_setup_done() { mark_setup_done(app_.context.state().settings_store); }

  testing::TestApp app_;
};

TEST_F(WindowsTest, ShowWindowMakesTheAppRegularThenShowsUnminimisesAndFocuses) {
  app_.shell.settings->minimized = true;
  show_window(app_.context, "settings");
  EXPECT_EQ(app_.shell.policies, std::vector{ActivationPolicy::Regular});
  EXPECT_EQ(app_.shell.settings->requests, (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  EXPECT_TRUE(app_.shell.settings->visible);

  // A failing request does not stop the next one; a missing window still switches the policy.
  app_.shell.setup->failures["show"] = "no";
  show_window(app_.context, "setup");
  EXPECT_EQ(app_.shell.setup->requests, (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  show_window(app_.context, "nonexistent");
  EXPECT_EQ(app_.shell.policies.size(), 3u);
}

TEST_F(WindowsTest, ShowSetupOrSettingsFollowsTheSetupMark) {
  show_setup_or_settings(app_.context);
  EXPECT_TRUE(app_.shell.setup->visible);
  EXPECT_FALSE(app_.shell.settings->visible);
  set_setup_done();
  show_setup_or_settings(app_.context);
  EXPECT_TRUE(app_.shell.settings->visible);
}

TEST_F(WindowsTest, ClosingSetupOrSettingsHidesItAndDropsTheDockIconWhenNeitherIsOnScreen) {
  struct Case {
    const char* closing;
    bool other_visible;
    bool other_minimized;
    bool other_query_fails;
    bool accessory;
  };
  const Case cases[] = {
      {"setup", false, false, false, true},
      {"setup", true, false, false, false},
      {"settings", false, true, false, false},
      {"settings", true, false, true, true},  // failed queries count as no
  };
  for (const auto& c : cases) {
    testing::TestApp app;
    auto closing = std::string(c.closing) == "setup" ? app.shell.setup : app.shell.settings;
    auto other = closing == app.shell.setup ? app.shell.settings : app.shell.setup;
    closing->visible = true;
    other->visible = c.other_visible;
    other->minimized = c.other_minimized;
    if (c.other_query_fails) {
      other->failures["is_visible"] = "gone";
      other->failures["is_minimized"] = "gone";
    }
    WindowEvent event;
    handle_window_event(app.context, *closing, event);
    EXPECT_TRUE(event.prevent_close) << c.closing;
    EXPECT_FALSE(closing->visible);
    EXPECT_EQ(app.shell.policies, c.accessory ? std::vector{ActivationPolicy::Accessory} : std::vector<ActivationPolicy>{})
        << c.closing << " other visible " << c.other_visible;
  }
}

TEST_F(WindowsTest, WithoutATrayHostClosingSetupOrSettingsQuitsAndAHostBringsHidingBack) {
  testing::LogCapture log;
  for (auto closing : {app_.shell.setup, app_.shell.settings}) {
    testing::TestApp app;
    auto window = closing == app_.shell.setup ? app.shell.setup : app.shell.settings;
    app.shell.tray_host = false;
    window->visible = true;
    WindowEvent event;
    handle_window_event(app.context, *window, event);
    // Not destroyed, hidden at once, and the loop asked to end with 0.
    EXPECT_TRUE(event.prevent_close);
    EXPECT_FALSE(window->visible);
    EXPECT_EQ(app.shell.exit_code, 0);
    EXPECT_TRUE(app.shell.policies.empty());

    // A panel that has come since: the window only hides again.
    app.shell.exit_code.reset();
    app.shell.tray_host = true;
    window->visible = true;
    handle_window_event(app.context, *window, event);
    EXPECT_FALSE(window->visible);
    EXPECT_FALSE(app.shell.exit_code.has_value());
  }
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"setup closed without a tray host: quitting",
                                                   "settings closed without a tray host: quitting"}));
}

TEST_F(WindowsTest, TheWidgetsCloseIsNotIntercepted) {
  app_.shell.widget->visible = true;
  WindowEvent event;
  handle_window_event(app_.context, *app_.shell.widget, event);
  EXPECT_FALSE(event.prevent_close);
  EXPECT_TRUE(app_.shell.widget->requests.empty());
  EXPECT_TRUE(app_.shell.policies.empty());
}

TEST_F(WindowsTest, TrayMenuQuitsWithZeroAndOpensSettingsEvenBeforeSetup) {
  handle_tray_menu(app_.context, "settings");
  EXPECT_TRUE(app_.shell.settings->visible);
  EXPECT_FALSE(app_.shell.setup->visible);
  EXPECT_EQ(app_.shell.policies, std::vector{ActivationPolicy::Regular});

  handle_tray_menu(app_.context, "something else");
  EXPECT_FALSE(app_.shell.exit_code.has_value());
  handle_tray_menu(app_.context, "quit");
  EXPECT_EQ(app_.shell.exit_code, 0);
}

}  // namespace
}  // namespace tervo

/*
 * Tests window handling: showing windows with the activation policy, close requests for setup,
 * settings and the widget, tray menu commands, and recovery after a page's process ends.
 * PageFaults counts ends per window label, and handle_window_event asks it whether to reload now
 * or mark the page as waiting. The next need takes the mark and reloads: a shortcut press for the
 * widget, or show_window or gaining focus for the other windows. Tests read the windows' recorded
 * requests, the policies set, emitted events, shortcut calls and log lines.
 */
#include "app/windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "app/page_faults.h"
#include "log_capture.h"
#include "settings/settings.h"
#include "shortcut/commands.h"
#include "startup/startup.h"
#include "test_app.h"

namespace tervo {
namespace {

using testing::FakeWindow;

// Default settings state is managed so handlers that read the setup mark or shortcuts can run;
// set_setup_done writes the mark into the settings store.
class WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.context.manage_state(std::make_shared<AppState>(load_settings(std::nullopt), ParsedShortcut{}));
  }
  void set_setup_done() { mark_setup_done(app_.context.state().settings_store); }

  testing::TestApp app_;
};

// show_window switches the policy to Regular before any window request, then shows, unminimises
// and focuses in that order.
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
  // A label with no window still appends a policy, so three calls leave three entries.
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

// Each case builds a fresh app so policies start empty. The closing window is hidden and its close
// prevented. The policy drops to Accessory only when the other window is neither visible nor
// minimised, so a minimised other window keeps the dock icon.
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
    // A default-constructed WindowEvent is handled as a close request.
    handle_window_event(app.context, *closing, event);
    EXPECT_TRUE(event.prevent_close) << c.closing;
    EXPECT_FALSE(closing->visible);
    EXPECT_EQ(app.shell.policies, c.accessory ? std::vector{ActivationPolicy::Accessory} : std::vector<ActivationPolicy>{})
        << c.closing << " other visible " << c.other_visible;
  }
}

// The loop uses the fixture's windows only to pick which of the fresh app's two windows to close.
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

// The widget outlives every dictation: a close request from the window manager ends the
// dictation as the page's close button does and hides the window. (With a running capture:
// capture_commands_test.cpp.)
TEST_F(WindowsTest, TheWidgetsCloseHidesItLetsTheStopKeysGoAndTellsThePage) {
  testing::LogCapture log;
  app_.shell.widget->visible = true;
  WindowEvent event;
  handle_window_event(app_.context, *app_.shell.widget, event);
  EXPECT_TRUE(event.prevent_close);
  EXPECT_FALSE(app_.shell.widget->visible);
  EXPECT_EQ(app_.shell.emitted(), (std::vector<testing::EmittedEvent>{{"widget", "widget-closed", "null"}}));
  EXPECT_EQ(app_.shell.shortcuts.calls,
            (std::vector<std::string>{"unregister Escape", "unregister Enter", "unregister NumpadEnter"}));
  EXPECT_TRUE(app_.shell.policies.empty());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"widget closed: hidden"});
}

// Time points are counted from the clock's epoch, so only their differences matter to PageFaults.
PageFaults::Clock::time_point at_second(int second) {
  return PageFaults::Clock::time_point{} + std::chrono::seconds(second);
}

// note_ended returns whether to reload at once; a third end within the minute returns false and
// leaves the page waiting. In {0, 50, 100, 109} the ends at 50 and 100 are under 60 s old at 109,
// so that end is the third and waits. At 110 the end at 50 is a full minute old and drops out, so
// the page reloads.
TEST(PageFaults, AThirdEndWithinAMinuteWaitsForTheNextNeed) {
  struct Case {
    std::vector<int> ends;  // seconds
    bool reload_last;
  };
  const Case cases[] = {
      {{0}, true},
      {{0, 1}, true},
      {{0, 1, 2}, false},
      {{0, 30, 59}, false},
      {{0, 30, 60}, true},  // the first is a minute old: two within the minute
      {{0, 1, 2, 3}, false},
      {{0, 1, 2, 100}, true},
      {{0, 50, 100, 109}, false},
      {{0, 50, 100, 110}, true},
  };
  for (const auto& c : cases) {
    PageFaults faults;
    bool reload = true;
    for (int second : c.ends) reload = faults.note_ended("settings", at_second(second));
    EXPECT_EQ(reload, c.reload_last) << ::testing::PrintToString(c.ends);
    // take_waiting answers true once for a waiting page and clears the mark, so the second call
    // answers false.
    EXPECT_EQ(faults.take_waiting("settings"), !c.reload_last);
    EXPECT_FALSE(faults.take_waiting("settings"));
    // Each window counts its own.
    EXPECT_TRUE(faults.note_ended("widget", at_second(c.ends.back())));
  }
}

// end_page sends a page-process-ended event with the reason "crashed"; reloads counts the reload
// requests in a window's history.
class PageProcessEndedTest : public WindowsTest {
 protected:
  void end_page(testing::FakeWindow& window) {
    WindowEvent event;
    event.kind = WindowEvent::Kind::PageProcessEnded;
    event.reason = "crashed";
    handle_window_event(app_.context, window, event);
  }
  static long reloads(testing::FakeWindow& window) {
    return std::count(window.requests.begin(), window.requests.end(), "reload");
  }
};

// A crashed settings or setup page reloads without changing the window's visibility and touches no
// shortcut.
TEST_F(PageProcessEndedTest, ThePageLoadsAgainAndAShownWindowStaysShown) {
  testing::LogCapture log;
  app_.shell.settings->visible = true;
  end_page(*app_.shell.settings);
  end_page(*app_.shell.setup);
  EXPECT_EQ(app_.shell.settings->requests, std::vector<std::string>{"reload"});
  EXPECT_TRUE(app_.shell.settings->visible);
  EXPECT_EQ(app_.shell.setup->requests, std::vector<std::string>{"reload"});
  EXPECT_FALSE(app_.shell.setup->visible);
  // No dictation is theirs: the stop keys are left as they are.
  EXPECT_TRUE(app_.shell.shortcuts.calls.empty());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"settings: page process ended (crashed); reloading",
                                                   "setup: page process ended (crashed); reloading"}));
}

// The widget is hidden before its page reloads, and its stop keys are released.
TEST_F(PageProcessEndedTest, TheWidgetHidesLetsTheStopKeysGoAndLoadsAgain) {
  app_.shell.widget->visible = true;
  end_page(*app_.shell.widget);
  EXPECT_EQ(app_.shell.widget->requests, (std::vector<std::string>{"hide", "reload"}));
  EXPECT_FALSE(app_.shell.widget->visible);
  EXPECT_EQ(app_.shell.shortcuts.calls,
            (std::vector<std::string>{"unregister Escape", "unregister Enter", "unregister NumpadEnter"}));
  // The page that would hear it is gone.
  EXPECT_TRUE(app_.shell.emitted().empty());
}

// Interleaved ends keep separate counts per label: each page reloads twice, and its third end logs
// that the reload waits.
TEST_F(PageProcessEndedTest, APageThatKeepsEndingWaitsUntilItIsNeededAgain) {
  testing::LogCapture log;
  for (int i = 0; i < 3; ++i) {
    end_page(*app_.shell.widget);
    end_page(*app_.shell.settings);
  }
  EXPECT_EQ(reloads(*app_.shell.widget), 2);
  EXPECT_EQ(reloads(*app_.shell.settings), 2);
  const auto lines = log.lines();
  EXPECT_EQ(lines.back(),
            "settings: page process ended (crashed), 3 times within a minute; reloading when next needed");
  EXPECT_EQ(lines.at(lines.size() - 2),
            "widget: page process ended (crashed), 3 times within a minute; reloading when next needed");

  // The main shortcut's press loads the widget's page, which hears the next one.
  handle_shortcut(app_.context, ParsedShortcut{}, ShortcutState::Pressed);
  EXPECT_EQ(reloads(*app_.shell.widget), 3);
  EXPECT_FALSE(app_.shell.widget->visible);
  EXPECT_TRUE(app_.shell.emitted("dictation-toggle").empty());
  handle_shortcut(app_.context, ParsedShortcut{}, ShortcutState::Pressed);
  EXPECT_EQ(reloads(*app_.shell.widget), 3);
  EXPECT_TRUE(app_.shell.widget->visible);
  EXPECT_EQ(app_.shell.emitted("dictation-toggle").size(), 1u);

  // Showing the settings window loads its page first, once.
  show_window(app_.context, "settings");
  show_window(app_.context, "settings");
  EXPECT_EQ(app_.shell.settings->requests,
            (std::vector<std::string>{"reload", "reload", "reload", "show", "unminimize", "set_focus", "show",
                                      "unminimize", "set_focus"}));
  EXPECT_EQ(log.lines().back(), "settings: reloading, needed again");

  // A window the user turns to is a need too; losing the focus is none.
  for (int i = 0; i < 3; ++i) end_page(*app_.shell.setup);
  // A focus event while the setup window is unfocused leaves its waiting page alone; once it has
  // the focus, the same event reloads it.
  WindowEvent focus;
  focus.kind = WindowEvent::Kind::FocusChanged;
  handle_window_event(app_.context, *app_.shell.setup, focus);
  EXPECT_EQ(reloads(*app_.shell.setup), 2);
  app_.shell.setup->focused = true;
  handle_window_event(app_.context, *app_.shell.setup, focus);
  EXPECT_EQ(reloads(*app_.shell.setup), 3);
}

// The tray's settings item opens settings although setup is not done, unlike
// show_setup_or_settings; an unknown id does nothing, and quit ends with exit code 0.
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

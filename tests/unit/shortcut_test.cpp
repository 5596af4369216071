#include "shortcut/shortcut.h"

#include <gtest/gtest.h>

#include "app/windows.h"
#include "commands/table.h"
#include "log_capture.h"
#include "settings/settings.h"
#include "shortcut/commands.h"
#include "startup/startup.h"
#include "test_app.h"

namespace tervo {
namespace {

using testing::EmittedEvent;

TEST(Shortcut, AllowedAndRefusedMainShortcuts) {
  struct Case {
    const char* text;
    const char* canonical;  // null: refused
  };
  const Case cases[] = {
      {"shift+alt+Space", "shift+alt+Space"},
      {"alt+Space", "alt+Space"},
      {"shift+Space", "shift+Space"},
      {"F5", "F5"},
      {"F20", "F20"},
      {"shift+F5", "shift+F5"},
      {"control+alt+KeyK", "control+alt+KeyK"},
      {"Shift + Alt + Space", "shift+alt+Space"},
      {"control+alt+super+KeyQ", "control+alt+super+KeyQ"},
      {"option+shift+space", "shift+alt+Space"},
      {"Alt+Shift+SPACE", "shift+alt+Space"},
      {"ctrl+CmdOrCtrl+k", "control+super+KeyK"},
      {"shift+shift+alt+Digit1", "shift+alt+Digit1"},
      {"control+alt+esc+", nullptr},
      {"control+shift+Num5", "shift+control+Numpad5"},
      {"control+alt+browserhome", "control+alt+BrowserHome"},
      {"shift+alt+NumpadComma", "shift+alt+NumpadComma"},
      {"control+alt+super", nullptr},  // "super" is a modifier word, never a key
      {"Space", nullptr},
      {"KeyK", nullptr},
      {"shift+KeyK", nullptr},
      {"super+Space", nullptr},
      {"control+Space", nullptr},
      {"Super+control+SPACE", nullptr},
      {"alt+control+Space", nullptr},
      {"Escape", nullptr},
      {"control+alt+Escape", nullptr},
      {"shift+super+Digit3", nullptr},
      {"super+shift+KeyQ", nullptr},
      {"F21", nullptr},
      {"shift+F21", nullptr},
      {"shift+alt+F21", "shift+alt+F21"},
      {"shift+alt", nullptr},
      {"KeyK+shift", nullptr},
      {"shift++Space", nullptr},
      {"shift+alt+Space+", nullptr},
      {"", nullptr},
      {" F5", nullptr},  // a single token is not trimmed
      {"hyper+alt+Space", nullptr},
      {"shift+alt+Spacebar", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = validate_shortcut(c.text);
    if (c.canonical) {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(canonical_text(*parsed), c.canonical) << c.text;
    } else {
      EXPECT_FALSE(parsed.has_value()) << c.text;
    }
  }
}

TEST(Shortcut, ParsedShortcutsAreEqualExactlyWhenModifiersAndKeyAre) {
  EXPECT_EQ(parse_shortcut("alt+shift+space"), parse_shortcut("shift+alt+Space"));
  EXPECT_NE(parse_shortcut("alt+space"), parse_shortcut("shift+alt+Space"));
  EXPECT_NE(parse_shortcut("shift+alt+KeyA"), parse_shortcut("shift+alt+KeyB"));
  // Every code name parses back to itself.
  for (auto name : key_code_names()) {
    auto parsed = parse_shortcut(std::string("shift+alt+") + std::string(name));
    ASSERT_TRUE(parsed) << name;
    EXPECT_EQ(canonical_text(*parsed), "shift+alt+" + std::string(name));
  }
}

class ShortcutCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { start(validate_shortcut(kDefaultShortcut).value()); }

  void start(ParsedShortcut hotkey) {
    app_ = std::make_unique<testing::TestApp>();
    app_->context.manage_state(std::make_shared<AppState>(load_settings(std::nullopt), hotkey));
  }

  CommandResult set(const char* text) {
    CommandResult answer = std::unexpected(std::string("no answer"));
    CommandCall c{"set_shortcut", Json{{"shortcut", text}}.dump(), nullptr,
                  [&](CommandResult r) { answer = std::move(r); }};
    dispatch_command(app_->context, c);
    return answer;
  }

  bool shortcut_ok() {
    CommandResult answer;
    CommandCall c{"shortcut_ok", "{}", nullptr, [&](CommandResult r) { answer = std::move(r); }};
    dispatch_command(app_->context, c);
    return answer == CommandResult("true");
  }

  testing::FakeGlobalShortcuts& service() { return app_->shell.shortcuts; }
  AppState& state() { return app_->context.state(); }

  testing::LogCapture log_;
  std::unique_ptr<testing::TestApp> app_;
};

TEST_F(ShortcutCommandsTest, TheSameShortcutWhileRegisteredOnlyRewritesTheCanonicalText) {
  register_main_shortcut(app_->context);
  ASSERT_TRUE(shortcut_ok());
  service().calls.clear();

  auto answer = set("Alt+Shift+space");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(service().calls.empty());
  EXPECT_EQ(current_settings(state().settings_store).shortcut, "shift+alt+Space");
  EXPECT_EQ(app_->shell.emitted("settings-changed").size(), 1u);
  EXPECT_EQ(*answer, serialize_settings(current_settings(state().settings_store)));
}

TEST_F(ShortcutCommandsTest, AShortcutRefusedAtStartUpIsRegisteredByALaterSet) {
  const auto hotkey = state().hotkey.snapshot();
  service().refused[hotkey.id] = "BadAccess: held by another client";
  register_main_shortcut(app_->context);
  EXPECT_FALSE(shortcut_ok());
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"shortcut unavailable: BadAccess: held by another client"});

  service().refused.clear();
  EXPECT_TRUE(set("shift+alt+Space"));
  EXPECT_TRUE(shortcut_ok());
  EXPECT_TRUE(service().is_registered(hotkey));
}

TEST_F(ShortcutCommandsTest, ANewShortcutIsRegisteredBeforeTheOldOneIsReleased) {
  register_main_shortcut(app_->context);
  service().calls.clear();
  ASSERT_TRUE(set("control+alt+k"));
  EXPECT_EQ(service().calls,
            (std::vector<std::string>{"register control+alt+KeyK", "unregister shift+alt+Space"}));
  EXPECT_EQ(state().hotkey.snapshot(), validate_shortcut("control+alt+KeyK"));
  EXPECT_EQ(current_settings(state().settings_store).shortcut, "control+alt+KeyK");
}

TEST_F(ShortcutCommandsTest, RefusalsLeaveTheOldShortcutInPlace) {
  register_main_shortcut(app_->context);
  const auto old = state().hotkey.snapshot();

  // Refused by the rules: no log, nothing touched.
  EXPECT_EQ(set("shift+KeyK"), CommandResult(std::unexpected("not_allowed")));
  // Held by this application already (a stop key while a capture runs).
  ASSERT_TRUE(service().register_shortcut(validate_shortcut("control+alt+KeyJ").value()));
  EXPECT_EQ(set("control+alt+KeyJ"), CommandResult(std::unexpected("taken")));
  // Held by another client.
  service().refused[validate_shortcut("control+alt+KeyL")->id] = "BadAccess";
  EXPECT_EQ(set("Control+Alt+l"), CommandResult(std::unexpected("taken")));

  EXPECT_EQ(log_.lines(), std::vector<std::string>{"shortcut Control+Alt+l unavailable: BadAccess"});
  EXPECT_EQ(state().hotkey.snapshot(), old);
  EXPECT_TRUE(service().is_registered(old));
  EXPECT_EQ(current_settings(state().settings_store).shortcut, "shift+alt+Space");
  EXPECT_TRUE(app_->shell.emitted().empty());
}

TEST_F(ShortcutCommandsTest, StopKeysAreTriedInOrderAndFailuresAreLogged) {
  service().refused[make_shortcut(0, *key_code("Enter")).id] = "BadAccess";
  set_stop_keys(app_->context, true);
  EXPECT_EQ(service().calls,
            (std::vector<std::string>{"register Escape", "register Enter", "register NumpadEnter"}));
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"stop key unavailable: BadAccess"});
  service().calls.clear();
  set_stop_keys(app_->context, false);
  set_stop_keys(app_->context, false);  // nothing registered: silent
  EXPECT_EQ(service().calls.size(), 6u);
  EXPECT_EQ(log_.lines().size(), 1u);
}

TEST_F(ShortcutCommandsTest, PressesBecomeWidgetEventsAndReleasesDoNothing) {
  auto widget = app_->shell.widget;
  widget->size = {160, 140};
  app_->shell.monitors = {Monitor{{0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1.0}};
  app_->shell.primary = 0;
  const auto main = state().hotkey.snapshot();

  handle_shortcut(app_->context, main, ShortcutState::Released);
  handle_shortcut(app_->context, make_shortcut(0, *key_code("Escape")), ShortcutState::Released);
  EXPECT_TRUE(app_->shell.emitted().empty());

  handle_shortcut(app_->context, main, ShortcutState::Pressed);
  EXPECT_EQ(widget->requests, (std::vector<std::string>{"set_position", "show"}));
  EXPECT_EQ(widget->position, (PhysicalPosition{880, 1040 - 140 - 6}));

  widget->position = {5, 5};  // a visible widget is neither moved nor shown again
  handle_shortcut(app_->context, main, ShortcutState::Pressed);
  EXPECT_EQ(widget->position, (PhysicalPosition{5, 5}));
  EXPECT_EQ(widget->requests.size(), 2u);

  handle_shortcut(app_->context, make_shortcut(0, *key_code("Escape")), ShortcutState::Pressed);
  handle_shortcut(app_->context, make_shortcut(0, *key_code("NumpadEnter")), ShortcutState::Pressed);
  handle_shortcut(app_->context, make_shortcut(0, *key_code("Enter")), ShortcutState::Pressed);
  handle_shortcut(app_->context, make_shortcut(kShortcutShift, *key_code("Enter")), ShortcutState::Pressed);
  EXPECT_EQ(app_->shell.emitted(), (std::vector<EmittedEvent>{{"widget", "dictation-toggle", "null"},
                                                              {"widget", "dictation-toggle", "null"},
                                                              {"widget", "dictation-stop", "null"},
                                                              {"widget", "dictation-send", "null"},
                                                              {"widget", "dictation-send", "null"}}));

  app_->shell.remove_window("widget");
  handle_shortcut(app_->context, main, ShortcutState::Pressed);
  EXPECT_EQ(app_->shell.emitted().size(), 5u);
}

class ShortcutRecorderTest : public ShortcutCommandsTest {
 protected:
  CommandResult record(bool on, std::shared_ptr<Window> window) {
    CommandResult answer = std::unexpected(std::string("no answer"));
    CommandCall c{"record_shortcut", Json{{"on", on}}.dump(), std::move(window),
                  [&](CommandResult r) { answer = std::move(r); }};
    dispatch_command(app_->context, c);
    return answer;
  }
  CommandResult record(bool on) { return record(on, app_->shell.settings); }

  void focus(bool focused) {
    app_->shell.settings->focused = focused;
    event(WindowEvent::Kind::FocusChanged);
  }
  void event(WindowEvent::Kind kind, Window* window = nullptr) {
    WindowEvent e;
    e.kind = kind;
    handle_window_event(app_->context, window ? *window : *app_->shell.settings, e);
  }

  std::vector<std::string> suspensions() {
    std::vector<std::string> found;
    for (const auto& call : service().calls) {
      if (call == "suspend" || call == "resume") found.push_back(call);
    }
    return found;
  }

  void SetUp() override {
    ShortcutCommandsTest::SetUp();
    register_main_shortcut(app_->context);
  }
};

TEST_F(ShortcutRecorderTest, TheShortcutsAreLetGoOnlyWhileTheRecorderWaitsInTheFocusedWindow) {
  focus(true);
  EXPECT_TRUE(suspensions().empty());  // focus alone changes nothing

  EXPECT_EQ(record(true), CommandResult("null"));
  EXPECT_TRUE(service().suspended);
  // Another window in front, or the settings window hidden: the shortcuts work again.
  focus(false);
  EXPECT_FALSE(service().suspended);
  focus(true);
  EXPECT_TRUE(service().suspended);
  EXPECT_EQ(record(false), CommandResult("null"));
  EXPECT_FALSE(service().suspended);
  focus(false);
  focus(true);
  EXPECT_EQ(suspensions(), (std::vector<std::string>{"suspend", "resume", "suspend", "resume"}));

  // Started while the window has no focus, the recorder lets go of nothing until it has.
  focus(false);
  ASSERT_TRUE(record(true));
  EXPECT_FALSE(service().suspended);
  focus(true);
  EXPECT_TRUE(service().suspended);
  // Registrations stay in place throughout.
  EXPECT_TRUE(service().is_registered(state().hotkey.snapshot()));
}

TEST_F(ShortcutRecorderTest, AReplacedPageEndsTheRecordingForGood) {
  focus(true);
  ASSERT_TRUE(record(true));
  // Only the settings window's own events count.
  event(WindowEvent::Kind::PageReplaced, app_->shell.widget.get());
  EXPECT_TRUE(service().suspended);

  event(WindowEvent::Kind::PageReplaced);
  EXPECT_FALSE(service().suspended);
  EXPECT_FALSE(state().recording_shortcut.load());
  focus(false);
  focus(true);
  EXPECT_FALSE(service().suspended);
}

TEST_F(ShortcutRecorderTest, OnlyTheSettingsPageMayRecord) {
  app_->shell.widget->focused = true;
  EXPECT_EQ(record(true, app_->shell.widget),
            CommandResult(std::unexpected("command record_shortcut is not allowed for window widget")));
  EXPECT_EQ(record(true, nullptr),
            CommandResult(std::unexpected("command record_shortcut is not allowed for window (none)")));
  CommandResult answer;
  CommandCall c{"record_shortcut", "{}", app_->shell.settings, [&](CommandResult r) { answer = std::move(r); }};
  dispatch_command(app_->context, c);
  EXPECT_EQ(answer, CommandResult(std::unexpected("command record_shortcut missing required key on")));
  EXPECT_TRUE(suspensions().empty());
  EXPECT_FALSE(state().recording_shortcut.load());
}

TEST_F(ShortcutRecorderTest, AShortcutAnotherClientTookMeanwhileIsLoggedAndNoLongerCounts) {
  focus(true);
  ASSERT_TRUE(record(true));
  // The new shortcut is registered (and tried against other clients) while the others are let go.
  ASSERT_TRUE(set("control+alt+KeyK"));
  EXPECT_TRUE(service().suspended);

  service().resume_failure = "control+alt+KeyK is held by another application (BadAccess)";
  ASSERT_TRUE(service().unregister_shortcut(state().hotkey.snapshot()));  // what the adapter drops
  ASSERT_TRUE(record(false));
  EXPECT_EQ(log_.lines(), std::vector<std::string>{
                              "shortcut unavailable: control+alt+KeyK is held by another application (BadAccess)"});
  EXPECT_FALSE(shortcut_ok());
}

struct PlacementCase {
  const char* name;
  std::optional<Position> saved;
  Placement placement;
  std::optional<CursorPosition> cursor;
  bool with_primary;
  double scale;
  PhysicalSize widget;
  std::optional<PhysicalPosition> expected;  // none: not moved
};

TEST_F(ShortcutCommandsTest, PlacesTheWidget) {
  // Two monitors side by side; the second has a panel on top.
  const Monitor left{{0, 0}, {1600, 1200}, {0, 0}, {1600, 1160}, 1.0};
  const Monitor right{{1600, 0}, {2560, 1440}, {1600, 40}, {2560, 1400}, 1.0};
  const PlacementCase cases[] = {
      {"saved place on a monitor", Position{800, 1000, true}, Placement::Bottom, CursorPosition{2000, 10}, true, 1.0,
       {160, 140}, PhysicalPosition{720, 860}},
      {"saved top edge", Position{800, 100, false}, Placement::Bottom, std::nullopt, true, 1.0, {160, 140},
       PhysicalPosition{720, 100}},
      {"saved place off every monitor: cursor's monitor", Position{-5000, 100, false}, Placement::Bottom,
       CursorPosition{2000, 10}, true, 1.0, {160, 140}, PhysicalPosition{1600 + 1200, 40 + 1400 - 140 - 6}},
      {"top placement with scale 1.25", std::nullopt, Placement::Top, CursorPosition{2000, 10}, true, 1.25,
       {160, 140}, PhysicalPosition{2800, 40 + 8}},
      {"scale 1.75", std::nullopt, Placement::Top, CursorPosition{2000, 10}, true, 1.75, {160, 140},
       PhysicalPosition{2800, 40 + 11}},
      {"no cursor: primary monitor, scale 2", std::nullopt, Placement::Bottom, std::nullopt, true, 2.0, {161, 140},
       PhysicalPosition{719, 1160 - 140 - 12}},
      {"cursor outside every monitor: primary", std::nullopt, Placement::Bottom, CursorPosition{-10, -10}, true,
       1.0, {160, 140}, PhysicalPosition{720, 1160 - 140 - 6}},
      {"wider than the work area", std::nullopt, Placement::Bottom, CursorPosition{10, 10}, true, 1.0, {1700, 140},
       PhysicalPosition{-50, 1160 - 140 - 6}},
      {"no monitor at all", std::nullopt, Placement::Bottom, std::nullopt, false, 1.0, {160, 140}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestApp app;
    Settings settings;
    settings.position = c.saved;
    settings.placement = c.placement;
    app.context.manage_state(
        std::make_shared<AppState>(SettingsStore(std::nullopt, settings), ParsedShortcut{}));
    Monitor l = left, r = right;
    l.scale_factor = r.scale_factor = c.scale;
    app.shell.monitors = {l, r};
    app.shell.primary = c.with_primary ? std::optional<size_t>(0) : std::nullopt;
    if (!c.with_primary) app.shell.monitors.clear();
    app.shell.cursor = c.cursor;
    app.shell.widget->size = c.widget;
    app.shell.widget->position = {-1, -1};
    place_widget(app.context, *app.shell.widget);
    EXPECT_EQ(app.shell.widget->position, c.expected.value_or(PhysicalPosition{-1, -1}));
  }
}

TEST(WidgetMargin, RoundsHalvesAwayFromZero) {
  EXPECT_EQ(widget_margin(1.0), 6);
  EXPECT_EQ(widget_margin(1.25), 8);
  EXPECT_EQ(widget_margin(1.75), 11);
  EXPECT_EQ(widget_margin(2.0), 12);
}

}  // namespace
}  // namespace tervo

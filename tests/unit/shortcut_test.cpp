/*
 * Tests the shortcut module. It covers the rules validate_shortcut applies to the main shortcut
 * and its canonical text, the equality of parsed shortcuts, and the table mapping key codes to X
 * keyboard key names. It also covers the commands and handlers wired to a fake global-shortcut
 * service: registering and replacing the main shortcut, stop keys, key presses, the shortcut
 * recorder, keyboard layout changes, key labels and widget placement. ShortcutCommandsTest builds
 * a test app whose AppState has no settings file and holds a given hotkey. Tests steer the fake
 * service through its refused, conflicts, labels and recording_failure entries. They then check
 * its call list and the captured log lines to see what was tried and what was reported.
 */
#include "shortcut/shortcut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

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
  // Canonical text lowers modifiers, orders them shift, control, alt, super and folds duplicates.
  // It maps option, ctrl and CmdOrCtrl to alt, control and super, and restores the key's code name
  // ("k" to KeyK, "Num5" to Numpad5). Tokens around "+" are trimmed, but a single token is not.
  // The key must come last, and an empty token is refused. Some keys need modifiers: F21 needs
  // shift and alt, letters pass with control+alt but not with shift alone, and Space passes with
  // shift or alt but not with control or super.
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
    // Every case is checked: an allowed text must give the canonical form exactly, and a refused
    // one must give no value.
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
  // Equality compares modifiers and key, not the text they came from.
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

TEST(KeyPlaces, EveryCodeNamesItsOwnPlaceOnTheKeyboard) {
  // The letter and digit rows of a standard keyboard, left to right, named as a US layout prints
  // them: a code keeps its place whatever another layout prints there.
  const std::pair<const char*, const char*> rows[] = {{"AD", "QWERTYUIOP"}, {"AC", "ASDFGHJKL"}, {"AB", "ZXCVBNM"}};
  // Each letter's code must name its row and its 1-based column, zero-padded: KeyQ gives AD01,
  // KeyL gives AC09.
  for (const auto& [row, letters] : rows) {
    for (size_t i = 0; letters[i] != 0; ++i) {
      const std::string code = std::string("Key") + letters[i];
      EXPECT_EQ(xkb_key_name(*key_code(code)), fmt::format("{}{:02}", row, i + 1)) << code;
    }
  }
  for (int digit = 0; digit <= 9; ++digit) {
    // Digit0 sits after Digit9 on the row, so it gives AE10.
    EXPECT_EQ(xkb_key_name(*key_code(fmt::format("Digit{}", digit))), fmt::format("AE{:02}", digit == 0 ? 10 : digit));
  }
  const std::pair<const char*, const char*> others[] = {
      {"Backquote", "TLDE"}, {"Minus", "AE11"},       {"Equal", "AE12"},   {"BracketLeft", "AD11"},
      {"Semicolon", "AC10"}, {"Quote", "AC11"},       {"Backslash", "BKSL"}, {"IntlBackslash", "LSGT"},
      {"Slash", "AB10"},     {"IntlRo", "AB11"},      {"Space", "SPCE"},   {"Escape", "ESC"},
      {"Enter", "RTRN"},     {"NumpadEnter", "KPEN"}, {"F13", "FK13"},     {"MediaPlayPause", "I172"},
  };
  for (const auto& [code, place] : others) EXPECT_EQ(xkb_key_name(*key_code(code)), place) << code;

  // Each place belongs to one code, and the way back finds it; X's names have four characters
  // at most.
  std::set<std::string_view> seen;
  for (size_t i = 0; i < key_code_names().size(); ++i) {
    // Key codes are indexes into key_code_names(), so every code is visited by counting.
    const auto key = static_cast<std::uint8_t>(i);
    const std::string_view place = xkb_key_name(key);
    // Codes with no X name of their own give an empty name and are left out of the uniqueness
    // check.
    if (place.empty()) continue;
    EXPECT_TRUE(seen.insert(place).second) << place;
    EXPECT_LE(place.size(), 4u) << place;
    EXPECT_EQ(key_of_xkb_name(place), key) << place;
  }
  // The Zenkaku/Hankaku key shares Backquote's place in X's names, so it has none of its own.
  EXPECT_EQ(xkb_key_name(*key_code("Lang5")), "");
  EXPECT_EQ(key_of_xkb_name(""), std::nullopt);
  EXPECT_EQ(key_of_xkb_name("HZTG"), std::nullopt);

  // The writing keys, whose caps the layout decides: letters, digits and punctuation only.
  for (std::string_view code : {"KeyA", "KeyZ", "Digit0", "Minus", "Backquote", "IntlBackslash", "Slash"}) {
    // key_writes is true only for keys whose printed cap depends on the layout. Space, Enter,
    // numpad, function, arrow and modifier keys are false.
    EXPECT_TRUE(key_writes(*key_code(code))) << code;
  }
  for (std::string_view code : {"Space", "Enter", "Tab", "Numpad1", "F5", "ArrowUp", "ShiftLeft"}) {
    EXPECT_FALSE(key_writes(*key_code(code))) << code;
  }
}

class ShortcutCommandsTest : public ::testing::Test {
 protected:
  // Every test starts holding the default shortcut; start() can swap in another hotkey with a
  // fresh app.
  void SetUp() override { start(validate_shortcut(kDefaultShortcut).value()); }

  void start(ParsedShortcut hotkey) {
    app_ = std::make_unique<testing::TestApp>();
    // A store with no directory, so nothing these tests do touches the disk.
    app_->context.manage_state(std::make_shared<AppState>(load_settings(std::nullopt), hotkey));
  }

  // Sends the text as the "shortcut" key of a JSON object, exactly as typed, so canonicalising is
  // left to the command.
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
    // Only the exact answer "true" counts; an error or any other text is false.
    return answer == CommandResult("true");
  }

  CommandResult problem() {
    CommandResult answer;
    CommandCall c{"shortcut_problem", "{}", nullptr, [&](CommandResult r) { answer = std::move(r); }};
    dispatch_command(app_->context, c);
    return answer;
  }

  testing::FakeGlobalShortcuts& service() { return app_->shell.shortcuts; }
  AppState& state() { return app_->context.state(); }

  // Collects log lines written while the test runs, so tests can check exactly what was logged.
  testing::LogCapture log_;
  std::unique_ptr<testing::TestApp> app_;
};

// Setting the held shortcut again in another spelling makes no service calls. Only the canonical
// text is saved, one settings-changed event goes out, and the answer is the compact settings.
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
  // The refusal is keyed by the shortcut's id, so only this combination fails to register.
  service().refused[hotkey.id] = "BadAccess: held by another client";
  register_main_shortcut(app_->context);
  EXPECT_FALSE(shortcut_ok());
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"shortcut unavailable: BadAccess: held by another client"});

  service().refused.clear();
  // A later set of the same shortcut tries the service again, even though start-up failed.
  EXPECT_TRUE(set("shift+alt+Space"));
  EXPECT_TRUE(shortcut_ok());
  EXPECT_TRUE(service().is_registered(hotkey));
}

TEST_F(ShortcutCommandsTest, ANewShortcutIsRegisteredBeforeTheOldOneIsReleased) {
  register_main_shortcut(app_->context);
  service().calls.clear();
  // The new shortcut is registered before the old one is released, so a refusal can never leave
  // the app holding neither.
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
  // Enter, with no modifiers, will be refused; the other two stop keys must still be tried after
  // it.
  service().refused[make_shortcut(0, *key_code("Enter")).id] = "BadAccess";
  set_stop_keys(app_->context, true);
  EXPECT_EQ(service().calls,
            (std::vector<std::string>{"register Escape", "register Enter", "register NumpadEnter"}));
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"stop key unavailable: BadAccess"});
  service().calls.clear();
  set_stop_keys(app_->context, false);
  set_stop_keys(app_->context, false);  // nothing registered: silent
  // Each disable issues three unregister calls, one per stop key, even when none is held. Nothing
  // more is logged.
  EXPECT_EQ(service().calls.size(), 6u);
  EXPECT_EQ(log_.lines().size(), 1u);
}

TEST_F(ShortcutCommandsTest, PressesBecomeWidgetEventsAndReleasesDoNothing) {
  auto widget = app_->shell.widget;
  widget->size = {160, 140};
  // One monitor, 1920×1080, whose work area ends at y 1040; the widget is 160×140.
  app_->shell.monitors = {Monitor{{0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1.0}};
  app_->shell.primary = 0;
  const auto main = state().hotkey.snapshot();

  // Releases are ignored, for the main shortcut and for stop keys alike.
  handle_shortcut(app_->context, main, ShortcutState::Released);
  handle_shortcut(app_->context, make_shortcut(0, *key_code("Escape")), ShortcutState::Released);
  EXPECT_TRUE(app_->shell.emitted().empty());

  handle_shortcut(app_->context, main, ShortcutState::Pressed);
  EXPECT_EQ(widget->requests, (std::vector<std::string>{"set_position", "show"}));
  // A hidden widget is moved, then shown. x = (1920 - 160) / 2 = 880, and y puts the bottom 6
  // pixels (widget_margin(1.0)) above the work area's bottom edge.
  EXPECT_EQ(widget->position, (PhysicalPosition{880, 1040 - 140 - 6}));

  widget->position = {5, 5};  // a visible widget is neither moved nor shown again
  // The second press emits a toggle again without moving or showing the widget.
  handle_shortcut(app_->context, main, ShortcutState::Pressed);
  EXPECT_EQ(widget->position, (PhysicalPosition{5, 5}));
  EXPECT_EQ(widget->requests.size(), 2u);

  handle_shortcut(app_->context, make_shortcut(0, *key_code("Escape")), ShortcutState::Pressed);
  handle_shortcut(app_->context, make_shortcut(0, *key_code("NumpadEnter")), ShortcutState::Pressed);
  handle_shortcut(app_->context, make_shortcut(0, *key_code("Enter")), ShortcutState::Pressed);
  // Main-shortcut presses and Escape give dictation-toggle, NumpadEnter gives dictation-stop, and
  // Enter gives dictation-send. Shift+Enter is no stop key, so of the six presses it alone emits
  // nothing.
  handle_shortcut(app_->context, make_shortcut(kShortcutShift, *key_code("Enter")), ShortcutState::Pressed);
  EXPECT_EQ(app_->shell.emitted(), (std::vector<EmittedEvent>{{"widget", "dictation-toggle", "null"},
                                                              {"widget", "dictation-toggle", "null"},
                                                              {"widget", "dictation-stop", "null"},
                                                              {"widget", "dictation-send", "null"},
                                                              {"widget", "dictation-send", "null"}}));

  app_->shell.remove_window("widget");
  // Without a widget window the press emits nothing.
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
  // Records from the settings window unless a test names another.
  CommandResult record(bool on) { return record(on, app_->shell.settings); }

  void focus(bool focused) {
    app_->shell.settings->focused = focused;
    // Focus only reaches the handler through a FocusChanged event, so the flag alone would change
    // nothing.
    event(WindowEvent::Kind::FocusChanged);
  }
  void event(WindowEvent::Kind kind, Window* window = nullptr) {
    WindowEvent e;
    e.kind = kind;
    // Events go to the settings window unless another window is given.
    handle_window_event(app_->context, window ? *window : *app_->shell.settings, e);
  }

  std::vector<std::string> recordings() {
    std::vector<std::string> found;
    for (const auto& call : service().calls) {
      // Keeps only the recorder's start and stop calls from the service's call list.
      if (call == "record" || call == "stop recording") found.push_back(call);
    }
    return found;
  }

  void SetUp() override {
    ShortcutCommandsTest::SetUp();
    // The main shortcut is held before any recording, so tests can check it is never let go.
    register_main_shortcut(app_->context);
  }
};

// The service records only while two things hold: record_shortcut is on, and the settings window
// has focus. Losing focus stops recording and regaining it starts again. Turning the recorder off
// stops it for good. Registrations and the log stay untouched throughout.
TEST_F(ShortcutRecorderTest, TheShortcutsRecordOnlyWhileTheRecorderWaitsInTheFocusedWindow) {
  focus(true);
  EXPECT_TRUE(recordings().empty());  // focus alone changes nothing

  EXPECT_EQ(record(true), CommandResult("null"));
  EXPECT_TRUE(service().recording);
  // Another window in front, or the settings window hidden: the shortcuts work as usual.
  focus(false);
  EXPECT_FALSE(service().recording);
  focus(true);
  EXPECT_TRUE(service().recording);
  EXPECT_EQ(record(false), CommandResult("null"));
  EXPECT_FALSE(service().recording);
  focus(false);
  focus(true);
  EXPECT_EQ(recordings(), (std::vector<std::string>{"record", "stop recording", "record", "stop recording"}));

  // Started while the window has no focus, the recorder takes nothing until it has.
  focus(false);
  ASSERT_TRUE(record(true));
  EXPECT_FALSE(service().recording);
  focus(true);
  EXPECT_TRUE(service().recording);
  // Registrations stay in place throughout: nothing is ever let go for the recorder.
  EXPECT_TRUE(service().is_registered(state().hotkey.snapshot()));
  EXPECT_EQ(std::count_if(service().calls.begin(), service().calls.end(),
                          [](const std::string& call) { return call.starts_with("unregister"); }),
            0);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ShortcutRecorderTest, AReplacedPageEndsTheRecordingForGood) {
  focus(true);
  ASSERT_TRUE(record(true));
  // Only the settings window's own events count.
  event(WindowEvent::Kind::PageReplaced, app_->shell.widget.get());
  EXPECT_TRUE(service().recording);

  // The settings window's own page replacement stops recording and clears recording_shortcut.
  // Later focus changes do not restart it.
  event(WindowEvent::Kind::PageReplaced);
  EXPECT_FALSE(service().recording);
  EXPECT_FALSE(state().recording_shortcut.load());
  focus(false);
  focus(true);
  EXPECT_FALSE(service().recording);
}

TEST_F(ShortcutRecorderTest, RecordedPressesGoToTheSettingsPageOnlyWhileItRecords) {
  const ParsedShortcut taken = parse_shortcut("control+alt+KeyJ").value();
  // Sent before any recording, this press is dropped, and so is the one after recording ends.
  handle_recorded_shortcut(app_->context, taken);  // on its way when no recorder waits
  focus(true);
  ASSERT_TRUE(record(true));
  handle_recorded_shortcut(app_->context, taken);
  handle_recorded_shortcut(app_->context, parse_shortcut("Escape").value());
  ASSERT_TRUE(record(false));
  handle_recorded_shortcut(app_->context, taken);
  // While recording, each press reaches the settings page as a JSON string of its canonical text.
  EXPECT_EQ(app_->shell.emitted(), (std::vector<EmittedEvent>{{"settings", "shortcut-pressed", "\"control+alt+KeyJ\""},
                                                              {"settings", "shortcut-pressed", "\"Escape\""}}));
}

TEST_F(ShortcutRecorderTest, AStartThatCannotWatchOtherClientsIsLoggedAndStillRecords) {
  // The service will report this failure when recording starts.
  service().recording_failure = "no XInput 2 on this display";
  focus(true);
  ASSERT_TRUE(record(true));
  EXPECT_TRUE(service().recording);
  // The failure is logged, yet recording still starts.
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"shortcut recorder: no XInput 2 on this display"});
}

TEST_F(ShortcutRecorderTest, OnlyTheSettingsPageMayRecord) {
  app_->shell.widget->focused = true;
  // Only the settings window may call record_shortcut; a call with no window is named "(none)".
  EXPECT_EQ(record(true, app_->shell.widget),
            CommandResult(std::unexpected("command record_shortcut is not allowed for window widget")));
  EXPECT_EQ(record(true, nullptr),
            CommandResult(std::unexpected("command record_shortcut is not allowed for window (none)")));
  CommandResult answer;
  CommandCall c{"record_shortcut", "{}", app_->shell.settings, [&](CommandResult r) { answer = std::move(r); }};
  dispatch_command(app_->context, c);
  // A missing "on" key is refused before anything starts recording.
  EXPECT_EQ(answer, CommandResult(std::unexpected("command record_shortcut missing required key on")));
  EXPECT_TRUE(recordings().empty());
  EXPECT_FALSE(state().recording_shortcut.load());
}

TEST_F(ShortcutCommandsTest, AKeyboardChangeSendsTheLabelsAndReportsALostMainShortcutAtOnce) {
  register_main_shortcut(app_->context);
  // Labels are keyed by code name, as the layout prints them: here KeyY prints Z and Minus prints
  // ß.
  const std::vector<KeyLabel> german{{*key_code("KeyY"), "Z"}, {*key_code("Minus"), "\u00df"}};
  const std::string german_json = "{\"KeyY\":\"Z\",\"Minus\":\"\u00df\"}";

  // A new layout that leaves the shortcuts in place: only the labels.
  handle_keyboard_change(app_->context, KeyboardChange{{}, "", german, false});
  EXPECT_EQ(app_->shell.emitted(), (std::vector<EmittedEvent>{{"setup", "key-labels", german_json},
                                                              {"settings", "key-labels", german_json}}));
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_TRUE(shortcut_ok());

  // A stop key lost is logged; the main shortcut still counts.
  const ParsedShortcut escape = parse_shortcut("Escape").value();
  // A lost stop key is logged, but shortcut_ok stays true and no shortcut-lost event goes out.
  handle_keyboard_change(app_->context, KeyboardChange{{escape}, "Escape is held by another application", german, false});
  EXPECT_TRUE(shortcut_ok());
  EXPECT_TRUE(app_->shell.emitted("shortcut-lost").empty());

  // The main shortcut lost (the adapter no longer holds it): logged, reported once, and
  // shortcut_ok answers false from then on.
  const ParsedShortcut main = state().hotkey.snapshot();
  ASSERT_TRUE(service().unregister_shortcut(main));
  const KeyboardChange lost{{main}, "shift+alt+Space is held by another application (BadAccess)", german, false};
  handle_keyboard_change(app_->context, lost);
  // The loss is logged both times, but shortcut-lost, carrying "taken", is emitted only once.
  handle_keyboard_change(app_->context, lost);
  EXPECT_FALSE(shortcut_ok());
  EXPECT_EQ(app_->shell.emitted("shortcut-lost"),
            (std::vector<EmittedEvent>{{"settings", "shortcut-lost", "\"taken\""}}));
  EXPECT_EQ(problem(), CommandResult("\"taken\""));
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{"shortcut unavailable: Escape is held by another application",
                                      "shortcut unavailable: shift+alt+Space is held by another application (BadAccess)",
                                      "shortcut unavailable: shift+alt+Space is held by another application (BadAccess)"}));

  // A later set_shortcut brings it back.
  ASSERT_TRUE(set("shift+alt+Space"));
  EXPECT_TRUE(shortcut_ok());
  EXPECT_EQ(problem(), CommandResult("null"));
}

// A keyboard whose layout switch sits on the shortcut's modifiers (Alt+Shift, Ctrl+Shift) never
// makes the combination: the shortcut is not held, and the page learns why.
TEST_F(ShortcutCommandsTest, AShortcutTheLayoutSwitchTakesIsNotHeldAndComesBackWhenTheSwitchGoes) {
  const ParsedShortcut main = state().hotkey.snapshot();
  const std::string why = "shift+alt+Space cannot be pressed: Shift+Alt switches the keyboard layout";
  // The fake service will report this conflict for the main shortcut's id.
  service().conflicts[main.id] = why;

  // At start-up.
  register_main_shortcut(app_->context);
  EXPECT_FALSE(shortcut_ok());
  EXPECT_EQ(problem(), CommandResult("\"layout_switch\""));
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"shortcut unavailable: " + why});

  // Chosen again in the settings: refused as the layout switch's, not as another application's.
  EXPECT_EQ(set("alt+shift+space"), CommandResult(std::unexpected("layout_switch")));
  EXPECT_FALSE(shortcut_ok());

  // A keyboard change that leaves the modifiers as they were changes nothing.
  handle_keyboard_change(app_->context, KeyboardChange{{}, "", {}, false});
  EXPECT_FALSE(shortcut_ok());
  // One that still cannot make them neither.
  handle_keyboard_change(app_->context, KeyboardChange{{}, "", {}, true});
  EXPECT_FALSE(shortcut_ok());
  EXPECT_TRUE(app_->shell.emitted("shortcut-regained").empty());

  // The switch goes from the modifiers: registered again, and the page told.
  service().conflicts.clear();
  // Once the conflict is gone, a change with the flag set registers again. It then emits
  // shortcut-regained and logs the return.
  handle_keyboard_change(app_->context, KeyboardChange{{}, "", {}, true});
  EXPECT_TRUE(shortcut_ok());
  EXPECT_TRUE(service().is_registered(main));
  EXPECT_EQ(problem(), CommandResult("null"));
  EXPECT_EQ(app_->shell.emitted("shortcut-regained"), (std::vector<EmittedEvent>{{"settings", "shortcut-regained", "null"}}));
  EXPECT_EQ(log_.lines().back(), "shortcut available again: shift+alt+Space");

  // The switch comes back while running: the adapter lets the shortcut go, and the page hears why.
  service().conflicts[main.id] = why;
  ASSERT_TRUE(service().unregister_shortcut(main));
  // The shortcut is lost with the conflict as its reason, so shortcut-lost carries
  // "layout_switch".
  handle_keyboard_change(app_->context, KeyboardChange{{main}, why, {}, true});
  EXPECT_FALSE(shortcut_ok());
  EXPECT_EQ(app_->shell.emitted("shortcut-lost"),
            (std::vector<EmittedEvent>{{"settings", "shortcut-lost", "\"layout_switch\""}}));
  EXPECT_EQ(problem(), CommandResult("\"layout_switch\""));
  EXPECT_EQ(log_.lines().back(), "shortcut unavailable: " + why);
}

TEST_F(ShortcutCommandsTest, AShortcutHeldElsewhereIsNotRegisteredAgainOnAKeyboardChange) {
  const ParsedShortcut main = state().hotkey.snapshot();
  service().refused[main.id] = "shift+alt+Space is held by another application (BadAccess)";
  register_main_shortcut(app_->context);
  EXPECT_EQ(problem(), CommandResult("\"taken\""));
  service().refused.clear();
  // Though the refusal is gone, a keyboard change does not retry a shortcut another client held.
  handle_keyboard_change(app_->context, KeyboardChange{{}, "", {}, true});
  EXPECT_FALSE(shortcut_ok()) << "only a set_shortcut tries another application's shortcut again";
  EXPECT_FALSE(service().is_registered(main));
}

TEST_F(ShortcutCommandsTest, KeyLabelsAnswerWhatTheLayoutPrintsByCodeName) {
  service().labels = {{*key_code("KeyQ"), "A"}, {*key_code("Digit2"), "\u00e9"}};
  CommandResult answer;
  CommandCall c{"key_labels", "{}", app_->shell.setup, [&](CommandResult r) { answer = std::move(r); }};
  dispatch_command(app_->context, c);
  ASSERT_TRUE(answer);
  // key_labels answers an object keyed by code name, compared as parsed JSON. It is allowed from
  // the setup and settings windows.
  EXPECT_EQ(Json::parse(*answer), Json::parse(R"({"KeyQ":"A","Digit2":"\u00e9"})"));
  service().labels.clear();
  CommandCall again{"key_labels", "{}", app_->shell.settings, [&](CommandResult r) { answer = std::move(r); }};
  dispatch_command(app_->context, again);
  // With no labels the answer is an empty object.
  EXPECT_EQ(answer, CommandResult("{}"));
}

struct PlacementCase {
  const char* name;
  std::optional<Position> saved;
  Placement placement;
  std::optional<CursorPosition> cursor;
  bool with_primary;
  double scale;
  PhysicalSize widget;
  // No value means place_widget must not move the widget.
  std::optional<PhysicalPosition> expected;  // none: not moved
};

// A saved place on a monitor is used, centred and anchored: 800 - 160/2 = 720 and 1000 - 140 =
// 860. A saved place off every monitor falls back to the cursor's monitor, and no cursor or a
// cursor off every monitor falls back to the primary. New places are centred in the work area with
// widget_margin(scale) from the edge: (1600 - 161) / 2 truncates to 719, and (1600 - 1700) / 2 =
// -50.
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
    // Both monitors share one scale, so the margin depends only on the case.
    l.scale_factor = r.scale_factor = c.scale;
    app.shell.monitors = {l, r};
    app.shell.primary = c.with_primary ? std::optional<size_t>(0) : std::nullopt;
    // No primary stands for no monitor at all, so the monitor list is emptied too.
    if (!c.with_primary) app.shell.monitors.clear();
    app.shell.cursor = c.cursor;
    app.shell.widget->size = c.widget;
    // A position no placement produces, so an unmoved widget can be detected.
    app.shell.widget->position = {-1, -1};
    place_widget(app.context, *app.shell.widget);
    EXPECT_EQ(app.shell.widget->position, c.expected.value_or(PhysicalPosition{-1, -1}));
  }
}

TEST(WidgetMargin, RoundsHalvesAwayFromZero) {
  // The values fit 6 × scale rounded half away from zero: 7.5 gives 8 and 10.5 gives 11.
  EXPECT_EQ(widget_margin(1.0), 6);
  EXPECT_EQ(widget_margin(1.25), 8);
  EXPECT_EQ(widget_margin(1.75), 11);
  EXPECT_EQ(widget_margin(2.0), 12);
}

}  // namespace
}  // namespace tervo

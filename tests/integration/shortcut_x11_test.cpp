// The main shortcut and the stop keys on X11: the real executable's grab and toggle, a
// shortcut held by another client, and the service's grabs and presses in this process.
// gtest before Xlib: Xlib's None macro breaks gtest's headers.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <future>
#include <map>
#include <set>

#include "app_under_test.h"
#include "shell/gtk/global_shortcuts_x11.h"
#include "support/other_client.h"

namespace tervo::testing {
namespace {

std::string invoke_result(AppUnderTest& app, const std::string& label, const std::string& command,
                          const std::string& args) {
  return app
      .eval(label, "try { return JSON.stringify(await __TERVO_IPC__.invoke('" + command + "', " + args +
                       ")) } catch (e) { return 'error: ' + e }")
      .get<std::string>();
}

// The keyboard's layout, as its user sets it; setxkbmap returns once the server has the map.
void set_layout(const std::string& arguments) {
  ASSERT_EQ(std::system(("setxkbmap " + arguments).c_str()), 0) << arguments;
}

TEST(MainShortcut, ShowsTheWidgetAtTheBottomCentreAndTogglesThePage) {
  AppUnderTest app;
  app.start();
  ASSERT_TRUE(app.page_ready("widget"));
  app.eval("widget", "window.toggles = 0; await __TERVO_IPC__.listen('dictation-toggle', () => toggles++); return 1");

  ASSERT_EQ(std::system("xdotool key shift+alt+space"), 0);
  ASSERT_TRUE(eventually([&] { return app.window("widget")["visible"] == true; }));
  ASSERT_TRUE(eventually([&] { return app.eval("widget", "return toggles") == Json(1); }));

  // Centred on the work area (the whole 1920 x 1080 screen under openbox), 6 pixels above its
  // bottom edge; the page may have resized it since, keeping its centre and bottom edge.
  auto placed = [&] {
    const Json widget = app.window("widget");
    const int x = widget["x"], y = widget["y"], width = widget["width"], height = widget["height"];
    return std::abs(x + width / 2 - 960) <= 1 && y + height == 1080 - 6;
  };
  EXPECT_TRUE(eventually(placed)) << app.window("widget");
  // And it stays there while the page fits the window to its content: the start ends at once
  // (this session's keyring holds no key), the pill takes the width of what the widget says,
  // and the window follows once the pill has stopped moving.
  EXPECT_TRUE(eventually([&] {
    return app.eval("widget", "return document.getElementById('result-label').textContent") == "Sign in to dictate";
  })) << app.eval("widget", "return document.documentElement.dataset.state");
  EXPECT_TRUE(eventually([&] { return app.widget_at_rest(); })) << app.window("widget");
  EXPECT_TRUE(placed()) << app.window("widget");
  EXPECT_EQ(read_file(app.log_file()).find("shortcut unavailable"), std::string::npos);
}

TEST(MainShortcut, AShortcutHeldByAnotherClientIsTakenAndTheOldOneStays) {
  OtherClient other;
  ASSERT_TRUE(other.grab(XK_j, ControlMask | Mod1Mask));

  AppUnderTest app;
  app.start();
  ASSERT_TRUE(app.page_ready("setup"));
  EXPECT_EQ(invoke_result(app, "setup", "shortcut_ok", "{}"), "true");
  EXPECT_EQ(invoke_result(app, "setup", "set_shortcut", "{shortcut: 'Control+Alt+j'}"), "error: taken");
  EXPECT_NE(read_file(app.log_file()).find(" shortcut Control+Alt+j unavailable: "), std::string::npos)
      << read_file(app.log_file());
  EXPECT_FALSE(other.grab(XK_space, ShiftMask | Mod1Mask));  // still the application's

  // A free shortcut replaces the old one, which is let go.
  const std::string answer = invoke_result(app, "setup", "set_shortcut", "{shortcut: 'control+alt+k'}");
  EXPECT_NE(answer.find("\"shortcut\":\"control+alt+KeyK\""), std::string::npos) << answer;
  EXPECT_FALSE(other.grab(XK_k, ControlMask | Mod1Mask));
  EXPECT_TRUE(other.grab(XK_space, ShiftMask | Mod1Mask));
}

// The application of a user who has finished the setup: the settings window shows, and the
// setup page is loaded behind its hidden window.
class ShortcutApp : public ::testing::Test {
 protected:
  void start(const std::string& shortcut) {
    Json settings = Json::parse(finished_setup_settings());
    settings["shortcut"] = shortcut;
    write_file(app_.config_dir() / "settings.json", settings.dump(2));
    app_.start();
    ASSERT_TRUE(eventually([&] { return app_.window("settings")["visible"] == true; }));
    for (const char* page : {"settings", "setup", "widget"}) ASSERT_TRUE(app_.page_ready(page)) << page;
    app_.eval("widget", "window.toggles = 0; await __TERVO_IPC__.listen('dictation-toggle', () => toggles++); "
                        "return 1");
  }

  Json caps(const std::string& label, const std::string& box) {
    return app_.eval(label, "return [...document.querySelectorAll('#" + box + " kbd')].map((k) => k.textContent)");
  }
  int toggles() { return app_.eval("widget", "return toggles").get<int>(); }
  std::string shortcut_line() {
    return app_.eval("settings", "return document.getElementById('shortcut-line').textContent").get<std::string>();
  }
  bool recording() { return app_.state()["shortcuts"]["recording"] == true; }

  // "Change" in the settings window, which has the keyboard.
  void start_recording() {
    ASSERT_TRUE(eventually([&] { return app_.window("settings")["focused"] == true; }));
    app_.eval("settings", "document.getElementById('change-shortcut').click(); return true");
    ASSERT_TRUE(eventually([&] { return recording(); }));
  }

  bool settings_hold(const std::string& text) {
    return read_file(app_.config_dir() / "settings.json").find(text) != std::string::npos;
  }

  AppUnderTest app_;
};

struct LayoutCase {
  const char* layout;
  const char* keys;   // as xdotool names what the layout prints
  const char* saved;  // the physical key's code
  const char* cap;
};

void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.layout << " " << c.keys; }

class KeyboardLayouts : public ShortcutApp, public ::testing::WithParamInterface<LayoutCase> {};

// Recorded by real presses in the page; the same presses then start a dictation, and every cap
// shows what the layout prints on the key.
TEST_P(KeyboardLayouts, TheRecordedShortcutWorksFromTheSameKeysAndItsCapsShowWhatTheyPrint) {
  const LayoutCase& c = GetParam();
  set_layout(c.layout);
  start("shift+alt+Space");
  start_recording();
  ASSERT_EQ(std::system((std::string("xdotool key ") + c.keys).c_str()), 0);
  const std::string saved = std::string("control+alt+") + c.saved;
  ASSERT_TRUE(eventually([&] { return settings_hold("\"shortcut\": \"" + saved + "\""); }))
      << read_file(app_.config_dir() / "settings.json");
  ASSERT_TRUE(eventually([&] { return !recording(); }));

  const Json expected = Json::array({"Ctrl", "Alt", c.cap});
  EXPECT_TRUE(eventually([&] { return caps("settings", "header-caps") == expected; })) << caps("settings", "header-caps");
  EXPECT_TRUE(eventually([&] { return caps("settings", "shortcut-caps") == expected; }));
  app_.eval("setup", "window.dispatchEvent(new Event('focus')); return true");  // re-reads the settings
  EXPECT_TRUE(eventually([&] { return caps("setup", "welcome-caps") == expected; })) << caps("setup", "welcome-caps");

  EXPECT_EQ(toggles(), 0);
  ASSERT_EQ(std::system((std::string("xdotool key ") + c.keys).c_str()), 0);
  EXPECT_TRUE(eventually([&] { return toggles() == 1; })) << toggles();
  EXPECT_EQ(read_file(app_.log_file()).find("unavailable"), std::string::npos) << read_file(app_.log_file());
}

INSTANTIATE_TEST_SUITE_P(GermanAndFrench, KeyboardLayouts,
                         ::testing::Values(LayoutCase{"de", "ctrl+alt+z", "KeyY", "Z"},
                                           LayoutCase{"de", "ctrl+alt+ssharp", "Minus", "\u00df"},
                                           LayoutCase{"fr", "ctrl+alt+a", "KeyQ", "A"},
                                           LayoutCase{"fr", "ctrl+alt+eacute", "Digit2", "\u00e9"}),
                         [](const auto& info) {
                           return std::string(info.param.layout) + "_" + info.param.saved;
                         });

TEST_F(ShortcutApp, TheCapsFollowALayoutChangeWhileThePagesShow) {
  set_layout("us");
  start("control+alt+KeyY");
  EXPECT_EQ(caps("settings", "header-caps"), Json::array({"Ctrl", "Alt", "Y"}));
  EXPECT_EQ(caps("setup", "welcome-caps"), Json::array({"Ctrl", "Alt", "Y"}));

  set_layout("de");
  EXPECT_TRUE(eventually([&] { return caps("settings", "header-caps") == Json::array({"Ctrl", "Alt", "Z"}); }))
      << caps("settings", "header-caps");
  EXPECT_EQ(caps("settings", "shortcut-caps"), Json::array({"Ctrl", "Alt", "Z"}));
  EXPECT_TRUE(eventually([&] { return caps("setup", "welcome-caps") == Json::array({"Ctrl", "Alt", "Z"}); }));
  ASSERT_EQ(std::system("xdotool key ctrl+alt+z"), 0);
  EXPECT_TRUE(eventually([&] { return toggles() == 1; }));
}

// A hand-written settings file keeps its shortcut text: the pages show it as written, in caps,
// and a change of another setting leaves it in the file. A text that is allowed is what the
// keys do; one that is not leaves the default working for the run.
TEST(HandWrittenShortcut, IsShownAndKeptAsWrittenWhileTheShortcutInForceWorks) {
  struct Case {
    const char* written;
    Json caps;
    const char* label;
    const char* keys;
  };
  const Case cases[] = {
      {"ctrl+alt+KeyQ", Json::array({"Ctrl", "Alt", "Q"}), "Ctrl Alt Q", "ctrl+alt+q"},
      {"Alt+Shift+space", Json::array({"Shift", "Alt", "Space"}), "Shift Alt Space", "shift+alt+space"},
      {"control+Space", Json::array({"Ctrl", "Space"}), "Ctrl Space", "shift+alt+space"},  // reserved
      {"ctrl+KeyQ", Json::array({"Ctrl", "Q"}), "Ctrl Q", "shift+alt+space"},  // not allowed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    AppUnderTest app;
    Json settings = Json::parse(finished_setup_settings());
    settings["shortcut"] = c.written;
    const auto settings_file = app.config_dir() / "settings.json";
    write_file(settings_file, settings.dump(2));
    app.start();
    for (const char* page : {"settings", "setup", "widget"}) ASSERT_TRUE(app.page_ready(page)) << page;
    app.eval("widget", "window.toggles = 0; await __TERVO_IPC__.listen('dictation-toggle', () => toggles++); return 1");
    const auto shown = [&](const std::string& label, const std::string& box) {
      return app.eval(label, "return [...document.querySelectorAll('#" + box + " kbd')].map((k) => k.textContent)");
    };
    EXPECT_TRUE(eventually([&] { return shown("settings", "header-caps") == c.caps; })) << shown("settings", "header-caps");
    EXPECT_EQ(shown("settings", "shortcut-caps"), c.caps);
    // The setup guide's space cap shows the word under a wide cap; its label names the caps.
    EXPECT_EQ(app.eval("setup", "return document.getElementById('welcome-caps').getAttribute('aria-label')"),
              Json(c.label));
    EXPECT_EQ(Json::parse(invoke_result(app, "settings", "get_settings", "{}"))["shortcut"], c.written);
    ASSERT_EQ(std::system((std::string("xdotool key ") + c.keys).c_str()), 0);
    EXPECT_TRUE(eventually([&] { return app.eval("widget", "return toggles") == Json(1); }));

    const auto updated = invoke_result(app, "settings", "update_settings", "{ patch: { color: 'teal' } }");
    EXPECT_EQ(Json::parse(updated)["shortcut"], c.written) << updated;
    const Json file = Json::parse(read_file(settings_file));
    EXPECT_EQ(file["color"], "teal");
    EXPECT_EQ(file["shortcut"], c.written);
  }
}

TEST_F(ShortcutApp, AMainShortcutLostWhileRunningIsShownInTheSettingsAtOnce) {
  start("shift+alt+Space");
  ASSERT_TRUE(eventually([&] { return shortcut_line() == "Starts and stops dictation from any app."; }));
  // Another application holds Shift+Space with the third modifier, which the user then gives
  // the Alt keys: the shortcut's new combination is taken.
  OtherClient other;
  ASSERT_TRUE(other.grab_key(OtherClient::keycode(XK_space), ShiftMask | Mod3Mask));
  ASSERT_TRUE(other.move_alt_to_mod3());

  EXPECT_TRUE(eventually([&] { return shortcut_line() == "Another app is using this shortcut. Choose another."; }))
      << shortcut_line();
  EXPECT_EQ(app_.eval("settings", "return document.getElementById('shortcut-line').classList.contains('warn')"),
            Json(true));
  EXPECT_EQ(invoke_result(app_, "settings", "shortcut_ok", "{}"), "false");
  EXPECT_NE(read_file(app_.log_file()).find(" shortcut unavailable: shift+alt+Space is held by another application"),
            std::string::npos)
      << read_file(app_.log_file());

  // Another shortcut brings the line back.
  start_recording();
  ASSERT_EQ(std::system("xdotool key ctrl+alt+k"), 0);
  EXPECT_TRUE(eventually([&] { return shortcut_line() == "Starts and stops dictation from any app."; }))
      << shortcut_line();
  EXPECT_EQ(invoke_result(app_, "settings", "shortcut_ok", "{}"), "true");
}

// The layout switch of many Cyrillic, Greek and other keyboards sits on Alt+Shift, the default
// shortcut's modifiers: the shortcut is not held, the settings say why, and it comes back when
// the switch goes.
TEST_F(ShortcutApp, AShortcutALayoutSwitchTakesIsShownAsSuchAndComesBackWithoutIt) {
  set_layout("-layout us,ru -option '' -option grp:alt_shift_toggle");
  start("shift+alt+Space");
  const std::string taken = "Your keyboard layout switch uses this shortcut. Choose another.";
  EXPECT_TRUE(eventually([&] { return shortcut_line() == taken; })) << shortcut_line();
  EXPECT_EQ(invoke_result(app_, "settings", "shortcut_ok", "{}"), "false");
  EXPECT_EQ(invoke_result(app_, "settings", "shortcut_problem", "{}"), "\"layout_switch\"");
  EXPECT_NE(read_file(app_.log_file())
                .find(" shortcut unavailable: shift+alt+Space cannot be pressed: Shift+Alt switches the keyboard layout"),
            std::string::npos)
      << read_file(app_.log_file());

  // The user takes the switch off the shortcut's modifiers: it works again at once.
  set_layout("-layout us,ru -option '' -option grp:caps_toggle");
  EXPECT_TRUE(eventually([&] { return shortcut_line() == "Starts and stops dictation from any app."; }))
      << shortcut_line();
  EXPECT_EQ(invoke_result(app_, "settings", "shortcut_ok", "{}"), "true");
  EXPECT_NE(read_file(app_.log_file()).find(" shortcut available again: shift+alt+Space"), std::string::npos);
  ASSERT_EQ(std::system("xdotool key shift+alt+space"), 0);
  EXPECT_TRUE(eventually([&] { return toggles() == 1; }));

  // And back on them while running: lost at once, with the reason.
  set_layout("-layout us,ru -option '' -option grp:alt_shift_toggle");
  EXPECT_TRUE(eventually([&] { return shortcut_line() == taken; })) << shortcut_line();
  EXPECT_EQ(invoke_result(app_, "settings", "shortcut_ok", "{}"), "false");
  // Chosen again by its text: refused as the switch's.
  EXPECT_EQ(invoke_result(app_, "settings", "set_shortcut", "{shortcut: 'shift+alt+Space'}"), "error: layout_switch");
}

// Recorded with real presses: the second modifier of the switch's pair becomes the switch, so
// the press arrives without it. The recorder says so and stores nothing.
TEST_F(ShortcutApp, TheRecorderRefusesAPressWhoseModifierTheLayoutSwitchTook) {
  struct Case {
    const char* option;
    const char* keys;
    const char* modifier;
  };
  const Case cases[] = {{"grp:alt_shift_toggle", "shift+alt+space", "Alt"},
                        {"grp:ctrl_shift_toggle", "shift+ctrl+space", "Ctrl"}};
  set_layout("-layout us,ru -option ''");
  start("control+alt+KeyK");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    set_layout(std::string("-layout us,ru -option '' -option ") + c.option);
    start_recording();
    ASSERT_EQ(std::system((std::string("xdotool key ") + c.keys).c_str()), 0);
    const std::string refused = std::string(c.modifier) +
                                " didn\u2019t take effect with the other keys; your keyboard layout switch may use them. "
                                "Try another.";
    EXPECT_TRUE(eventually([&] { return shortcut_line() == refused; })) << shortcut_line();
    EXPECT_TRUE(eventually([&] { return !recording(); }));
    EXPECT_TRUE(settings_hold("\"shortcut\": \"control+alt+KeyK\"")) << read_file(app_.config_dir() / "settings.json");
  }
}

// The service in this process, with GTK's loop pumped by the test.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

  // Turns GTK's loop until `done` holds; false when the time is up.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(10ms);  // between looks
    }
    return true;
  }

  // Everything the server has sent until now handled, idle work included.
  void drain() {
    gdk_display_sync(gdk_display_get_default());
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  ParsedShortcut shortcut(const char* text) { return parse_shortcut(text).value(); }

  // The key code a shortcut's key is grabbed at, registered for the question with all four
  // modifiers (a combination nothing else in the session binds).
  unsigned place_of(std::string_view code) {
    const ParsedShortcut probe =
        make_shortcut(kShortcutShift | kShortcutControl | kShortcutAlt | kShortcutSuper, *key_code(code));
    if (!service_.register_shortcut(probe)) return 0;
    const unsigned keycode = service_.grab_of(probe)->keycode;
    EXPECT_TRUE(service_.unregister_shortcut(probe));
    return keycode;
  }

  std::map<std::string, std::string> labels(const std::vector<KeyLabel>& from) {
    std::map<std::string, std::string> by_code;
    for (const auto& label : from) by_code[std::string(key_code_names()[label.key])] = label.text;
    return by_code;
  }

  gtk::MainThread main_;
  gtk::X11GlobalShortcuts service_{main_};
};


TEST_F(ServiceTest, StopKeysAreHeldExactlyWhileRegistered) {
  OtherClient other;
  const auto escape = shortcut("Escape");
  const auto keypad_enter = shortcut("NumpadEnter");
  EXPECT_TRUE(other.grab(XK_Escape, 0));
  other.ungrab(XK_Escape, 0);

  ASSERT_TRUE(service_.register_shortcut(escape));
  ASSERT_TRUE(service_.register_shortcut(keypad_enter));
  EXPECT_TRUE(service_.is_registered(escape));
  EXPECT_FALSE(other.grab(XK_Escape, 0));
  EXPECT_FALSE(other.grab(XK_Escape, LockMask));  // every lock variant is taken
  EXPECT_FALSE(other.grab(XK_KP_Enter, 0));

  ASSERT_TRUE(service_.unregister_shortcut(escape));
  ASSERT_TRUE(service_.unregister_shortcut(keypad_enter));
  EXPECT_FALSE(service_.is_registered(escape));
  EXPECT_TRUE(other.grab(XK_Escape, 0));
  EXPECT_TRUE(other.grab(XK_Escape, LockMask));
  EXPECT_TRUE(other.grab(XK_KP_Enter, 0));
  EXPECT_FALSE(service_.unregister_shortcut(escape).has_value());
}

TEST_F(ServiceTest, AVariantHeldElsewhereFailsTheRegistrationAndUndoesTheRest) {
  OtherClient other;
  ASSERT_TRUE(other.grab(XK_F7, ShiftMask | LockMask));  // only the CapsLock variant
  auto result = service_.register_shortcut(shortcut("shift+F7"));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("held by another application"), std::string::npos) << result.error();
  EXPECT_FALSE(service_.is_registered(shortcut("shift+F7")));
  EXPECT_TRUE(other.grab(XK_F7, ShiftMask));  // the plain variant was given back
}

TEST_F(ServiceTest, OnePressPerPhysicalPressAndTheReleaseAfterTheModifiers) {
  std::vector<std::pair<std::string, ShortcutState>> seen;
  service_.set_handler([&](const ParsedShortcut& s, ShortcutState state) { seen.emplace_back(canonical_text(s), state); });
  ASSERT_TRUE(service_.register_shortcut(shortcut("shift+alt+Space")));

  // Held long enough for the server's auto-repeat, and the modifiers let go before the key.
  auto keys = std::async(std::launch::async, [] {
    return std::system("xdotool keydown shift alt space sleep 1.2 keyup alt shift sleep 0.1 keyup space");
  });
  ASSERT_TRUE(pump_until([&] { return keys.wait_for(0s) == std::future_status::ready; }));
  pump_until([&] { return seen.size() >= 2; });
  drain();  // a press more, from the auto-repeat, would be here by now
  ASSERT_EQ(keys.get(), 0);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, ShortcutState>>{{"shift+alt+Space", ShortcutState::Pressed},
                                                                      {"shift+alt+Space", ShortcutState::Released}}));

  // With CapsLock on the shortcut still fires.
  seen.clear();
  ASSERT_EQ(std::system("xdotool key Caps_Lock key shift+alt+space key Caps_Lock"), 0);
  pump_until([&] { return seen.size() >= 2; });
  drain();
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(ServiceTest, EveryKeyWithAPlaceOnTheKeyboardIsGrabbedAtAKeyOfItsOwn) {
  set_layout("us");
  std::set<unsigned> codes;
  for (std::size_t i = 0; i < key_code_names().size(); ++i) {
    const std::string_view code = key_code_names()[i];
    if (xkb_key_name(static_cast<std::uint8_t>(i)).empty()) continue;
    const unsigned keycode = place_of(code);
    EXPECT_NE(keycode, 0u) << code;
    EXPECT_TRUE(codes.insert(keycode).second) << code << " shares key code " << keycode;
  }
  // On a US keyboard every key types what its code is named after.
  const std::pair<const char*, KeySym> typed[] = {
      {"KeyQ", XK_q},         {"KeyY", XK_y},   {"KeyZ", XK_z},          {"Digit7", XK_7},
      {"Minus", XK_minus},    {"Space", XK_space}, {"Escape", XK_Escape}, {"NumpadEnter", XK_KP_Enter},
      {"Numpad4", XK_KP_Left}, {"F12", XK_F12}, {"ArrowUp", XK_Up},      {"Backquote", XK_grave},
  };
  for (const auto& [code, keysym] : typed) EXPECT_EQ(place_of(code), OtherClient::keycode(keysym)) << code;
  EXPECT_FALSE(service_.register_shortcut(shortcut("shift+alt+Lang5")));
}

// A code names a physical key: a shortcut stays on it whatever the layout prints there, and the
// labels say what it prints.
TEST_F(ServiceTest, AShortcutIsGrabbedOnItsKeyWhateverTheLayoutPrintsThere) {
  set_layout("de");
  EXPECT_EQ(place_of("KeyY"), OtherClient::keycode(XK_z));
  EXPECT_EQ(place_of("KeyZ"), OtherClient::keycode(XK_y));
  EXPECT_EQ(place_of("Minus"), OtherClient::keycode(XK_ssharp));
  auto printed = labels(service_.key_labels());
  EXPECT_EQ(printed["KeyY"], "Z");
  EXPECT_EQ(printed["KeyZ"], "Y");
  EXPECT_EQ(printed["Minus"], "\u00df");
  EXPECT_EQ(printed["Semicolon"], "\u00d6");
  EXPECT_EQ(printed["Backquote"], "^");  // a dead key shows its accent
  EXPECT_EQ(printed["Digit1"], "1");
  EXPECT_FALSE(printed.contains("Space"));

  set_layout("fr");
  EXPECT_EQ(place_of("KeyQ"), OtherClient::keycode(XK_a));
  EXPECT_EQ(place_of("KeyA"), OtherClient::keycode(XK_q));
  EXPECT_EQ(place_of("Semicolon"), OtherClient::keycode(XK_m));
  printed = labels(service_.key_labels());
  EXPECT_EQ(printed["KeyQ"], "A");
  EXPECT_EQ(printed["KeyW"], "Z");
  EXPECT_EQ(printed["KeyM"], ",");
  EXPECT_EQ(printed["Digit2"], "\u00e9");  // not a letter key: "2" is its second level
  EXPECT_EQ(printed["Digit1"], "&");
}

TEST_F(ServiceTest, FollowsALayoutChangeWhileRunning) {
  set_layout("us");
  std::vector<KeyboardChange> changes;
  std::vector<std::string> seen;
  service_.set_keyboard_handler([&](const KeyboardChange& change) { changes.push_back(change); });
  service_.set_handler([&](const ParsedShortcut& s, ShortcutState state) {
    if (state == ShortcutState::Pressed) seen.push_back(canonical_text(s));
  });
  ASSERT_TRUE(service_.register_shortcut(shortcut("control+alt+KeyY")));
  EXPECT_EQ(labels(service_.key_labels())["KeyY"], "Y");

  set_layout("de");
  pump_until([&] { return !changes.empty() && labels(changes.back().labels)["KeyY"] == "Z"; });
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(labels(changes.back().labels)["KeyY"], "Z");
  EXPECT_TRUE(changes.back().lost.empty());
  // The German key that types z is KeyY's.
  ASSERT_EQ(std::system("xdotool key ctrl+alt+z"), 0);
  pump_until([&] { return !seen.empty(); });
  EXPECT_EQ(seen, std::vector<std::string>{"control+alt+KeyY"});

  // Symbols bound to a spare key and unbound again for typing, as the application's own typing
  // does, change no label: nothing is reported for them.
  const std::size_t reported = changes.size();
  ASSERT_EQ(std::system("xdotool type --delay 0 '\u4e2d\u6587'"), 0);
  drain();
  EXPECT_EQ(changes.size(), reported);
}

// Switching to another layout of the keyboard leaves the shortcuts on their keys; the labels
// follow the group.
TEST_F(ServiceTest, TheShortcutsWorkInEveryGroupOfTheLayoutAndTheLabelsFollowTheGroup) {
  set_layout("-layout us,de");
  std::vector<KeyboardChange> changes;
  std::vector<std::string> seen;
  service_.set_keyboard_handler([&](const KeyboardChange& change) { changes.push_back(change); });
  service_.set_handler([&](const ParsedShortcut& s, ShortcutState state) {
    if (state == ShortcutState::Pressed) seen.push_back(canonical_text(s));
  });
  ASSERT_TRUE(service_.register_shortcut(shortcut("shift+alt+Space")));
  OtherClient user;
  const unsigned shift = OtherClient::keycode(XK_Shift_L), alt = OtherClient::keycode(XK_Alt_L),
                 space = OtherClient::keycode(XK_space);

  user.lock_group(1);
  pump_until([&] { return !changes.empty() && labels(changes.back().labels)["KeyY"] == "Z"; });
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(labels(changes.back().labels)["KeyY"], "Z");
  user.press({shift, alt, space});
  pump_until([&] { return !seen.empty(); });
  EXPECT_EQ(seen, std::vector<std::string>{"shift+alt+Space"});

  user.lock_group(0);
  pump_until([&] { return labels(changes.back().labels)["KeyY"] == "Y"; });
  EXPECT_EQ(labels(changes.back().labels)["KeyY"], "Y");
  user.press({shift, alt, space});
  pump_until([&] { return seen.size() == 2; });
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(changes.back().lost.empty());
}

// The Alt keys moved to another modifier: the grabs follow them, and one whose new combination
// another client holds is reported and let go.
TEST_F(ServiceTest, AKeyboardChangeMovesTheGrabsAndReportsAShortcutItTakesAway) {
  std::vector<KeyboardChange> changes;
  std::vector<std::string> seen;
  service_.set_keyboard_handler([&](const KeyboardChange& change) { changes.push_back(change); });
  service_.set_handler([&](const ParsedShortcut& s, ShortcutState state) {
    if (state == ShortcutState::Pressed) seen.push_back(canonical_text(s));
  });
  const auto main = shortcut("shift+alt+Space");
  const auto other_shortcut = shortcut("control+alt+KeyK");
  ASSERT_TRUE(service_.register_shortcut(main));
  ASSERT_TRUE(service_.register_shortcut(other_shortcut));
  OtherClient other;
  ASSERT_TRUE(other.grab(XK_space, ShiftMask | Mod3Mask));

  ASSERT_TRUE(other.move_alt_to_mod3());
  pump_until([&] { return !changes.empty() && !changes.back().lost.empty(); });
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back().lost, std::vector<ParsedShortcut>{main});
  EXPECT_NE(changes.back().error.find("shift+alt+Space is held by another application"), std::string::npos)
      << changes.back().error;
  EXPECT_FALSE(service_.is_registered(main));
  EXPECT_TRUE(other.grab(XK_space, ShiftMask | Mod1Mask));  // nothing of it is left held
  // The other one moved with the Alt keys: held at its new combination, let go at the old.
  EXPECT_TRUE(service_.is_registered(other_shortcut));
  EXPECT_FALSE(other.grab(XK_k, ControlMask | Mod3Mask));
  EXPECT_TRUE(other.grab(XK_k, ControlMask | Mod1Mask));
  ASSERT_EQ(std::system("xdotool key ctrl+alt+k"), 0);
  pump_until([&] { return !seen.empty(); });
  EXPECT_EQ(seen, std::vector<std::string>{"control+alt+KeyK"});
}

// The common layout switches sit on two modifiers: with them, pressing the second modifier
// switches the group instead, so a shortcut on both never reaches anyone. Such a shortcut is
// refused with the reason, and one held already is let go the moment the switch comes, and
// said possible again once it goes.
TEST_F(ServiceTest, AShortcutOnTheModifiersOfALayoutSwitchIsRefusedWithTheReason) {
  struct Case {
    const char* option;
    const char* refused;
    const char* names;
    const char* allowed;
  };
  const Case cases[] = {
      {"grp:alt_shift_toggle", "shift+alt+Space", "Shift+Alt", "shift+control+Space"},
      {"grp:ctrl_shift_toggle", "shift+control+Space", "Shift+Ctrl", "shift+alt+Space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    set_layout(std::string("-layout us,ru -option '' -option ") + c.option);
    const auto refused = shortcut(c.refused);
    const std::string why = std::string(c.refused) + " cannot be pressed: " + c.names + " switches the keyboard layout";
    const auto registered = service_.register_shortcut(refused);
    ASSERT_FALSE(registered.has_value());
    EXPECT_EQ(registered.error(), why);
    EXPECT_FALSE(service_.is_registered(refused));
    EXPECT_EQ(service_.keymap_conflict(refused), why);
    // Every order of the keys, either hand: the grab would never see the combination.
    EXPECT_EQ(service_.keymap_conflict(shortcut("shift+alt+control+KeyK")).has_value(), true);
    const auto allowed = shortcut(c.allowed);
    EXPECT_EQ(service_.keymap_conflict(allowed), std::nullopt);
    EXPECT_TRUE(service_.register_shortcut(allowed));
    EXPECT_TRUE(service_.unregister_shortcut(allowed));
    // One modifier of the pair with another key is no switch.
    EXPECT_EQ(service_.keymap_conflict(shortcut("control+alt+KeyK")), std::nullopt);
  }
  set_layout("-layout us -option ''");
  EXPECT_EQ(service_.keymap_conflict(shortcut("shift+alt+Space")), std::nullopt);
  EXPECT_EQ(service_.keymap_conflict(shortcut("shift+control+Space")), std::nullopt);
}

TEST_F(ServiceTest, ALayoutSwitchPutOnTheModifiersWhileRunningTakesTheShortcutAway) {
  set_layout("-layout us,ru -option ''");
  std::vector<KeyboardChange> changes;
  service_.set_keyboard_handler([&](const KeyboardChange& change) { changes.push_back(change); });
  const auto main = shortcut("shift+alt+Space");
  ASSERT_TRUE(service_.register_shortcut(main));
  ASSERT_TRUE(service_.key_labels().size() > 0);  // the service follows the keyboard from here

  set_layout("-layout us,ru -option grp:alt_shift_toggle");
  ASSERT_TRUE(pump_until([&] { return !changes.empty() && !changes.back().lost.empty(); }));
  EXPECT_EQ(changes.back().lost, std::vector<ParsedShortcut>{main});
  EXPECT_EQ(changes.back().error, "shift+alt+Space cannot be pressed: Shift+Alt switches the keyboard layout");
  EXPECT_TRUE(changes.back().modifiers_changed);
  EXPECT_FALSE(service_.is_registered(main));

  // The switch moves elsewhere: the modifiers are free again, and the change says so.
  const std::size_t before = changes.size();
  set_layout("-layout us,ru -option '' -option grp:caps_toggle");
  ASSERT_TRUE(pump_until([&] { return changes.size() > before && changes.back().modifiers_changed; }));
  EXPECT_TRUE(changes.back().lost.empty());
  EXPECT_EQ(service_.keymap_conflict(main), std::nullopt);
}

TEST_F(ServiceTest, RecordingKeepsTheGrabsAndSendsTheRecorderTheirPressesAndThoseOtherClientsHold) {
  OtherClient other;
  std::vector<std::string> seen, recorded;
  service_.set_handler([&](const ParsedShortcut& s, ShortcutState state) {
    if (state == ShortcutState::Pressed) seen.push_back(canonical_text(s));
  });
  service_.set_recorded_handler([&](const ParsedShortcut& s) { recorded.push_back(canonical_text(s)); });
  const auto main = shortcut("shift+alt+Space");
  ASSERT_TRUE(service_.register_shortcut(main));
  ASSERT_TRUE(service_.register_shortcut(shortcut("Escape")));
  ASSERT_TRUE(other.grab(XK_j, ControlMask | Mod1Mask));

  ASSERT_TRUE(service_.set_recording(true));
  EXPECT_TRUE(service_.set_recording(true));  // no change
  EXPECT_TRUE(service_.recording());
  // Held throughout: no other client can take them meanwhile.
  EXPECT_FALSE(other.grab(XK_space, ShiftMask | Mod1Mask));
  EXPECT_FALSE(other.grab(XK_Escape, 0));

  // A free combination goes to the focused window, unseen here; the others come in order.
  ASSERT_EQ(std::system("xdotool key shift+alt+space ctrl+alt+k ctrl+alt+j Escape"), 0);
  pump_until([&] { return recorded.size() >= 3; });
  EXPECT_EQ(recorded, (std::vector<std::string>{"shift+alt+Space", "control+alt+KeyJ", "Escape"}));
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(other.grab(XK_k, ControlMask | Mod1Mask));  // the free one was only tried

  // Done recording, the presses are the shortcuts' again, and other clients' keys unwatched.
  ASSERT_TRUE(service_.set_recording(false));
  ASSERT_EQ(std::system("xdotool key ctrl+alt+j shift+alt+space"), 0);
  pump_until([&] { return !seen.empty(); });
  EXPECT_EQ(seen, std::vector<std::string>{"shift+alt+Space"});
  EXPECT_EQ(recorded.size(), 3u);
}

}  // namespace
}  // namespace tervo::testing

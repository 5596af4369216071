// The main shortcut and the stop keys on X11: the real executable's grab and toggle, a
// shortcut held by another client, and the service's grabs and presses in this process.
// gtest before Xlib: Xlib's None macro breaks gtest's headers.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <future>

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
  EXPECT_TRUE(eventually(placed, 5s)) << app.window("widget");
  // And it stays there while the page fits the window to its content.
  std::this_thread::sleep_for(500ms);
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

TEST(KeySymbols, EveryKeyNameTheParserKnowsHasAnXKeySymbol) {
  for (std::string_view name : key_code_names()) {
    EXPECT_NE(gtk::keysym_for_code(name), 0ul) << name;
  }
  EXPECT_EQ(gtk::keysym_for_code("KeyQ"), static_cast<unsigned long>(XK_q));
  EXPECT_EQ(gtk::keysym_for_code("Digit7"), static_cast<unsigned long>(XK_7));
  EXPECT_EQ(gtk::keysym_for_code("Numpad4"), static_cast<unsigned long>(XK_KP_4));
  EXPECT_EQ(gtk::keysym_for_code("F24"), static_cast<unsigned long>(XK_F24));
  EXPECT_EQ(gtk::keysym_for_code("F25"), 0ul);
  EXPECT_EQ(gtk::keysym_for_code("NumpadEnter"), static_cast<unsigned long>(XK_KP_Enter));
}

// The service in this process, with GTK's loop pumped by the test.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

  void pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  ParsedShortcut shortcut(const char* text) { return parse_shortcut(text).value(); }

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
  pump_until([&] { return keys.wait_for(0s) == std::future_status::ready; });
  pump_until([&] { return seen.size() >= 2; }, 2s);
  ASSERT_EQ(keys.get(), 0);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, ShortcutState>>{{"shift+alt+Space", ShortcutState::Pressed},
                                                                      {"shift+alt+Space", ShortcutState::Released}}));

  // With CapsLock on the shortcut still fires.
  seen.clear();
  ASSERT_EQ(std::system("xdotool key Caps_Lock key shift+alt+space key Caps_Lock"), 0);
  pump_until([&] { return seen.size() >= 2; }, 5s);
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(ServiceTest, SuspendedShortcutsLetTheirKeysThroughAndAreTakenAgainOnResuming) {
  OtherClient other;
  std::vector<std::string> seen;
  service_.set_handler([&](const ParsedShortcut& s, ShortcutState state) {
    if (state == ShortcutState::Pressed) seen.push_back(canonical_text(s));
  });
  const auto main = shortcut("shift+alt+Space");
  ASSERT_TRUE(service_.register_shortcut(main));
  ASSERT_TRUE(service_.register_shortcut(shortcut("Escape")));

  ASSERT_TRUE(service_.set_suspended(true));
  EXPECT_TRUE(service_.set_suspended(true));  // no change
  EXPECT_TRUE(service_.is_registered(main));
  // Let go: the keys reach whoever has the focus, and nothing here hears them.
  EXPECT_TRUE(other.grab(XK_space, ShiftMask | Mod1Mask));
  other.ungrab(XK_space, ShiftMask | Mod1Mask);
  ASSERT_EQ(std::system("xdotool key shift+alt+space key Escape"), 0);
  pump_until([] { return false; }, 300ms);
  EXPECT_TRUE(seen.empty());

  // A registration meanwhile is still refused when another client holds the shortcut, and a
  // free one is only taken on resuming.
  ASSERT_TRUE(other.grab(XK_j, ControlMask | Mod1Mask));
  auto refused = service_.register_shortcut(shortcut("control+alt+KeyJ"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("held by another application"), std::string::npos) << refused.error();
  ASSERT_TRUE(service_.register_shortcut(shortcut("control+alt+KeyK")));
  EXPECT_TRUE(other.grab(XK_k, ControlMask | Mod1Mask));
  other.ungrab(XK_k, ControlMask | Mod1Mask);
  ASSERT_TRUE(service_.unregister_shortcut(shortcut("Escape")));

  // Resuming takes back what is still registered; a shortcut another client took meanwhile is
  // reported and is registered no more.
  ASSERT_TRUE(other.grab(XK_space, ShiftMask | Mod1Mask));
  auto resumed = service_.set_suspended(false);
  ASSERT_FALSE(resumed);
  EXPECT_NE(resumed.error().find("shift+alt+Space is held by another application"), std::string::npos)
      << resumed.error();
  EXPECT_FALSE(service_.is_registered(main));
  EXPECT_TRUE(service_.is_registered(shortcut("control+alt+KeyK")));
  EXPECT_FALSE(other.grab(XK_k, ControlMask | Mod1Mask));
  EXPECT_TRUE(other.grab(XK_Escape, 0));

  ASSERT_EQ(std::system("xdotool key ctrl+alt+k"), 0);
  pump_until([&] { return !seen.empty(); }, 5s);
  EXPECT_EQ(seen, std::vector<std::string>{"control+alt+KeyK"});
}

}  // namespace
}  // namespace tervo::testing

// The settings window with the real executable (its test build) in the private desktop
// session, signed in with the stand-in service and driven as assistive technology and the
// keyboard drive it: the account and its minutes, the shortcut recorder with real key presses,
// the widget's position and the sign-out.

// Before the X11 headers of app_under_test.h, whose macros clash with the stand-in's names.
#include "stand_in.h"
//
#include <gtest/gtest.h>
#include <X11/keysym.h>

#include "app_under_test.h"
#include "processes.h"
#include "support/accessibility.h"
#include "support/other_client.h"

namespace tervo::testing {
namespace {

constexpr const char* kSetupDone = R"({"mode":"native","placement":"bottom","color":"sand","position":null,)"
                                   R"("shortcut":"shift+alt+Space","setup_done":true})";
constexpr const char* kKey = "sk-settings-test-key";
constexpr const char* kEmail = "ada@tervo.test";
// The window's title, which the setup window shares; only a showing window is looked at.
constexpr const char* kTitle = "Tervo Dictation";

std::optional<std::string> secret_tool_lookup(std::string_view account) {
  const auto r = run_shell("secret-tool lookup service io.tervo.dictation username " + std::string(account));
  if (r.status != 0) return std::nullopt;
  return r.out;
}

bool secret_tool_store(std::string_view account, std::string_view value) {
  return run_shell("printf '%s' '" + std::string(value) + "' | secret-tool store --label=tervo service " +
                   "io.tervo.dictation username " + std::string(account))
             .status == 0;
}

bool press(const std::string& keys) { return run_shell("xdotool key " + keys).status == 0; }

// Kept as an artefact for people to look at, never compared.
void screenshot(unsigned long window, const std::string& name) {
  const fs::path folder = fs::path(TERVO_SOURCE_DIR) / "test-artifacts" / "settings";
  fs::create_directories(folder);
  const std::string command =
      "import -silent -frame -window " + std::to_string(window) + " '" + (folder / name).string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

class SettingsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.environment["TERVO_TEST_API_BASE"] = stand_in_.service->api_base();
    app_.environment["SSL_CERT_FILE"] = stand_in_.ca_file.string();
    // A dictation the widget starts ends at once, with nothing typed anywhere.
    dev::StreamScript refuse;
    refuse.upgrade_status = 503;
    stand_in_.service->set_stream_script(refuse);
  }

  // Signed in with a key the stand-in knows, setup done: the settings window shows at launch.
  void start_signed_in() {
    stand_in_.account->add_key(kKey);
    ASSERT_TRUE(secret_tool_store("dictation-key", kKey));
    ASSERT_TRUE(secret_tool_store("dictation-email", kEmail));
    write_file(app_.config_dir() / "settings.json", kSetupDone);
    app_.start();
    ASSERT_TRUE(eventually([&] { return app_.window("settings")["visible"] == true; }));
    ASSERT_TRUE(app_.page_ready("settings"));
    ASSERT_TRUE(app_.page_ready("widget"));
  }

  std::string settings_file() { return read_file(app_.config_dir() / "settings.json"); }
  bool settings_hold(const std::string& line) {
    return settings_file().find(line) != std::string::npos;
  }
  bool settings_focused() { return app_.window("settings")["focused"] == true; }

  // The widget's frame against the 1920 x 1080 screen (its work area under openbox): centred,
  // 6 pixels from the bottom or the top edge.
  bool widget_at(bool bottom) {
    const Json widget = app_.window("widget");
    if (widget["visible"] != true) return false;
    const int x = widget["x"], y = widget["y"], width = widget["width"], height = widget["height"];
    return std::abs(x + width / 2 - 960) <= 1 && (bottom ? y + height == 1080 - 6 : y == 6);
  }

  bool recording() { return app_.state()["shortcuts"]["recording"] == true; }
  std::string shortcut_line() {
    return app_.eval("settings", "return document.getElementById('shortcut-line').textContent").get<std::string>();
  }

  // Whether the application holds the combination: another client cannot grab it then.
  bool held_by_application(KeySym keysym, unsigned modifiers) {
    if (!probe_.grab(keysym, modifiers)) return true;
    probe_.ungrab(keysym, modifiers);
    return false;
  }

  // The dictation the shortcut started has ended with a message (the service refused it); the
  // widget's own close button hides it.
  void close_widget() {
    ASSERT_TRUE(eventually([&] {
      return app_.eval("widget", "return document.documentElement.dataset.state") == "error";
    })) << app_.eval("widget", "return document.documentElement.dataset.state") << "\n" << read_file(app_.log_file());
    app_.eval("widget", "document.getElementById('close').click(); return true");
    ASSERT_TRUE(eventually([&] {
      return app_.window("widget")["visible"] == false &&
             app_.eval("widget", "return document.documentElement.dataset.state") == "idle";
    }));
  }

  StandIn stand_in_;
  AppUnderTest app_;
  OtherClient probe_;
};

TEST_F(SettingsPage, ShowsTheAccountRecordsAShortcutMovesTheWidgetAndSignsOut) {
  start_signed_in();
  AccessibleWindow settings(app_.pid(), kTitle);

  // The signed-in row: the address, with the day's minutes (600 s, 420 left) as its text.
  settings.wait_for("panel", kEmail);
  EXPECT_TRUE(eventually([&] {
    return settings.wait_for("panel", kEmail).description == "7 of 10 min left today";
  }));
  EXPECT_FALSE(settings.shows("push button", "Sign in"));
  EXPECT_EQ(settings.wait_for("radio button", "Bottom").has("checked"), true);
  EXPECT_EQ(app_.eval("settings", "return document.getElementById('version').textContent"), "Tervo Dictation 0.2.2");
  screenshot(app_.window("settings")["xid"].get<unsigned long>(), "signed-in.png");

  // The recorder takes a real press of ctrl+alt+K and the application saves it.
  ASSERT_TRUE(eventually([&] { return settings_focused(); }));
  settings.click("push button", "Change");
  settings.wait_for("push button", "Cancel");
  ASSERT_TRUE(eventually([&] { return recording(); }));
  screenshot(app_.window("settings")["xid"].get<unsigned long>(), "recording.png");
  ASSERT_TRUE(press("ctrl+alt+k"));
  EXPECT_TRUE(eventually([&] { return settings_hold(R"("shortcut": "control+alt+KeyK")"); })) << settings_file();
  settings.wait_for("push button", "Change");
  EXPECT_EQ(app_.window("widget")["visible"], false);

  // That shortcut, held by the application once the recorder is done, shows the widget at the
  // bottom.
  ASSERT_TRUE(eventually([&] { return !recording(); }));
  EXPECT_TRUE(held_by_application(XK_k, ControlMask | Mod1Mask));
  EXPECT_FALSE(held_by_application(XK_space, ShiftMask | Mod1Mask));
  ASSERT_TRUE(press("ctrl+alt+k"));
  EXPECT_TRUE(eventually([&] { return widget_at(true); }, 30s)) << app_.window("widget");
  close_widget();

  // "Top", chosen from the keyboard, moves it to the top edge the next time it shows.
  settings.focus("radio button", "Top");
  ASSERT_TRUE(press("space"));
  EXPECT_TRUE(eventually([&] { return settings_hold(R"("placement": "top")"); })) << settings_file();
  EXPECT_TRUE(eventually([&] { return settings.wait_for("radio button", "Top").has("checked"); }));
  ASSERT_TRUE(press("ctrl+alt+k"));
  EXPECT_TRUE(eventually([&] { return widget_at(false); }, 30s)) << app_.window("widget");

  // "Sign out" revokes the key at the service and forgets both entries.
  settings.click("push button", "Sign out");
  settings.wait_for("panel", "Not signed in");
  settings.wait_for("push button", "Sign in");
  // The window does not wait long for the service: on a busy machine its answer may come later.
  EXPECT_TRUE(eventually([&] { return stand_in_.account->requests(dev::kRevokeEndpoint).size() == 1; }));
  const auto revocations = stand_in_.account->requests(dev::kRevokeEndpoint);
  ASSERT_EQ(revocations.size(), 1u);
  EXPECT_EQ(revocations[0].headers.at("authorization"), std::string("Bearer ") + kKey);
  EXPECT_TRUE(stand_in_.account->keys().empty());
  EXPECT_EQ(secret_tool_lookup("dictation-key"), std::nullopt);
  EXPECT_EQ(secret_tool_lookup("dictation-email"), std::nullopt);
  EXPECT_FALSE(settings.shows("panel", kEmail));
  screenshot(app_.window("settings")["xid"].get<unsigned long>(), "signed-out.png");
}

TEST_F(SettingsPage, TheRecorderGetsTheKeysOfTheApplicationAndOtherProgramsOnlyWhileItsWindowHasTheFocus) {
  start_signed_in();
  AccessibleWindow settings(app_.pid(), kTitle);
  ASSERT_TRUE(eventually([&] { return settings_focused(); }));
  app_.eval("widget", R"(
    window.widgetEvents = [];
    for (const name of ['dictation-toggle', 'dictation-stop'])
      await __TERVO_IPC__.listen(name, () => widgetEvents.push(name));
    return true)");
  const auto widget_events = [&] { return app_.eval("widget", "return widgetEvents"); };

  // The current shortcut, pressed while recording, is recorded instead of showing the widget;
  // the application holds it all the while, so no other program can take it meanwhile.
  OtherClient other;
  settings.click("push button", "Change");
  settings.wait_for("push button", "Cancel");
  ASSERT_TRUE(eventually([&] { return recording(); }));
  EXPECT_FALSE(other.grab(XK_space, ShiftMask | Mod1Mask));
  ASSERT_TRUE(press("shift+alt+space"));
  EXPECT_TRUE(eventually([&] { return settings_hold(R"("shortcut": "shift+alt+Space")"); })) << settings_file();
  settings.wait_for("push button", "Change");
  EXPECT_EQ(widget_events(), Json::array());
  EXPECT_EQ(app_.window("widget")["visible"], false);
  EXPECT_EQ(app_.eval("settings", "return __TERVO_IPC__.invoke('shortcut_ok')"), Json(true));
  EXPECT_EQ(shortcut_line(), "Starts and stops dictation from any app.");

  // A combination that another program holds never reaches the window; the recorder hears it
  // all the same and says it is taken.
  ASSERT_TRUE(other.grab(XK_j, ControlMask | Mod1Mask));
  settings.click("push button", "Change");
  settings.wait_for("push button", "Cancel");
  ASSERT_TRUE(eventually([&] { return recording(); }));
  ASSERT_TRUE(press("ctrl+alt+j"));
  settings.wait_for("push button", "Change");
  EXPECT_EQ(shortcut_line(), "Your desktop or another app uses that shortcut. Try another.");
  EXPECT_NE(read_file(app_.log_file()).find(" shortcut control+alt+KeyJ unavailable: "), std::string::npos)
      << read_file(app_.log_file());
  EXPECT_TRUE(settings_hold(R"("shortcut": "shift+alt+Space")")) << settings_file();

  // Escape, which a running dictation holds, reaches the recorder and ends it.
  settings.click("push button", "Change");
  settings.wait_for("push button", "Cancel");
  ASSERT_TRUE(eventually([&] { return recording(); }));
  ASSERT_TRUE(app_.eval("widget", "await __TERVO_IPC__.invoke('start_capture', {output: 'native'}).catch(() => 0); "
                                  "return true") == Json(true));
  ASSERT_TRUE(press("Escape"));
  settings.wait_for("push button", "Change");
  EXPECT_EQ(shortcut_line(), "Starts and stops dictation from any app.");
  EXPECT_EQ(widget_events(), Json::array());
  app_.eval("widget", "await __TERVO_IPC__.invoke('cancel_capture'); return true");

  // Recording in a window that is then hidden: the shortcuts work again at once, and the page
  // knows it is hidden.
  settings.click("push button", "Change");
  settings.wait_for("push button", "Cancel");
  XDisplay x;
  x.request_close(app_.window("settings")["xid"].get<unsigned long>());
  ASSERT_TRUE(eventually([&] { return app_.window("settings")["visible"] == false; }));
  EXPECT_TRUE(eventually([&] { return app_.eval("settings", "return document.visibilityState") == "hidden"; }));
  ASSERT_TRUE(eventually([&] { return !recording(); }));
  ASSERT_TRUE(press("shift+alt+space"));
  EXPECT_TRUE(eventually([&] { return widget_events() == Json::array({"dictation-toggle"}); })) << widget_events();
  close_widget();

  // Shown again (the application launched once more), it has the focus and re-reads the
  // settings changed meanwhile; the recorder still waits, so the shortcuts record again.
  app_.eval("setup", "await __TERVO_IPC__.invoke('update_settings', {patch: {placement: 'top'}}); return true");
  EXPECT_EQ(app_.launch_again(), 0);
  ASSERT_TRUE(eventually([&] { return settings_focused(); }));
  EXPECT_TRUE(eventually([&] { return app_.eval("settings", "return document.visibilityState") == "visible"; }));
  EXPECT_TRUE(eventually([&] { return settings.wait_for("radio button", "Top").has("checked"); }));
  settings.wait_for("push button", "Cancel");
  ASSERT_TRUE(eventually([&] { return recording(); }));
  // WebKitGTK does not report a held Super key by itself; the recorder still hears it.
  ASSERT_TRUE(press("super+alt+l"));
  EXPECT_TRUE(eventually([&] { return settings_hold(R"("shortcut": "alt+super+KeyL")"); })) << settings_file();
  EXPECT_EQ(widget_events(), Json::array({"dictation-toggle"}));
}

TEST_F(SettingsPage, ComingForwardAsksTheServiceForTheMinutesOnce) {
  start_signed_in();
  AccessibleWindow settings(app_.pid(), kTitle);
  EXPECT_TRUE(eventually([&] { return settings.wait_for("panel", kEmail).description == "7 of 10 min left today"; }));
  const auto asked = [&] { return stand_in_.account->requests(dev::kUsageEndpoint).size(); };
  // The count once no request is on its way any more. A request leaves the page, the shell and
  // the runtime before the stand-in sees it, and nothing tells that none is on its way: a second
  // of quiet, far longer than a request takes, is the bound.
  const auto settled = [&] {
    for (auto count = asked();;) {
      std::this_thread::sleep_for(1s);
      if (asked() == count) return count;
      count = asked();
    }
  };
  app_.eval("settings", R"(
    window.focusEvents = [];
    for (const name of ['focus', 'blur']) addEventListener(name, () => focusEvents.push(name));
    return true)");

  XDisplay x;
  for (int time = 1; time <= 3; ++time) {
    SCOPED_TRACE(time);
    // Closed (hidden: the tray keeps the application), then brought back by another launch.
    x.request_close(app_.window("settings")["xid"].get<unsigned long>());
    ASSERT_TRUE(eventually([&] { return app_.window("settings")["visible"] == false; }));
    const auto before = settled();
    EXPECT_EQ(app_.launch_again(), 0);
    ASSERT_TRUE(eventually([&] { return settings_focused(); }));
    EXPECT_TRUE(eventually([&] { return asked() > before; }));
    EXPECT_EQ(settled(), before + 1) << app_.eval("settings", "return focusEvents");
  }
}

}  // namespace
}  // namespace tervo::testing

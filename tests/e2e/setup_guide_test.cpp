// A new user's first launch, driven the way assistive technology drives it: the guide's
// controls are found, clicked and read over the AT-SPI bus by their accessible names. The
// account step signs in through the stand-in service with the desktop's browser (a handler that
// follows the sign-in page to the return link, which the desktop hands to the application), the
// try box receives a real dictation, "Finish" ends the setup, and the next launch shows the
// settings window instead.
#include <gtest/gtest.h>

#include <set>

#include "dev_account.h"
#include "dictation_fixture.h"
#include "support/accessibility.h"

namespace tervo::testing {
namespace {

namespace step = dev::step;
namespace msg = dev::msg;

const std::vector<std::string> kOriginal = {"Hei oppaasta", "Hei asennusoppaasta", "Hei asennusoppaasta."};
const std::vector<std::string> kEnglish = {"Hello from", "Hello from the setup guide", "Hello from the setup guide."};

dev::StreamScript guide_dictation() {
  dev::StreamScript script;
  auto& steps = script.steps;
  steps.emplace_back(step::WaitText{"session.start"});
  steps.emplace_back(step::SendText{msg::started()});
  for (std::size_t i = 0; i < 2; ++i) {
    steps.emplace_back(step::WaitBinary{12 * (i + 1)});
    steps.emplace_back(step::SendText{msg::partial(kOriginal[i])});
    steps.emplace_back(step::SendText{msg::display_change("original", i + 1, i ? kOriginal[i - 1] : "", kOriginal[i])});
    steps.emplace_back(step::SendText{msg::display_change("english", i + 1, i ? kEnglish[i - 1] : "", kEnglish[i])});
  }
  steps.emplace_back(step::WaitText{"audio.end"});
  steps.emplace_back(step::SendText{msg::final_transcript(kOriginal[2])});
  steps.emplace_back(step::SendText{msg::display_change("original", 3, kOriginal[1], kOriginal[2])});
  steps.emplace_back(step::SendText{msg::display_change("english", 3, kEnglish[1], kEnglish[2])});
  steps.emplace_back(step::SendText{msg::result("original", std::nullopt)});
  steps.emplace_back(step::SendText{msg::terminal("session.completed", std::nullopt, "audio_end", 2.5)});
  return script;
}

class SetupGuide : public DictationTest {
 protected:
  void SetUp() override {
    DictationTest::SetUp();
    if (HasFatalFailure()) return;
    account_ = dev::DevAccount::attach(*service_);
    service_->set_stream_script(guide_dictation());
    for (const char* entry : {"dictation-key", "dictation-email"}) {
      run_shell(std::string("secret-tool clear service io.tervo.dictation username ") + entry + " 2>&1");
    }
    install_browser();
  }

  // The desktop's browser for https: it loads the sign-in page trusting only the stand-in's
  // CA, and the page sends it to the return link, which the desktop opens with the
  // application, as a browser and the link's handler would. It inherits the application's
  // environment, so the launch it makes is the same user's.
  void install_browser() {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    ASSERT_NE(data_home, nullptr) << "run inside scripts/desktop-session";
    const fs::path data = data_home;
    opened_ = app_.home() / "browser-opened.txt";
    const fs::path browser = data / "test-browser";
    write_file(browser, "#!/bin/sh\n"
                        "printf '%s\\n' \"$1\" >> '" +
                            opened_.string() +
                            "'\n"
                            "link=$(curl --silent --show-error --cacert '" +
                            (app_.home() / "service-ca.pem").string() +
                            "' --output /dev/null --write-out '%{redirect_url}' \"$1\") || exit 1\n"
                            "exec '" TERVO_BINARY_DIR "/tervo-dictation-test' \"$link\" >> '" +
                            (app_.home() / "link-launch.log").string() + "' 2>&1\n");
    fs::permissions(browser, fs::perms::owner_all);
    write_file(data / "applications/test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" + browser.string() +
                   " %u\nMimeType=x-scheme-handler/https;\n");
    write_file(app_.home() / ".config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n");
  }

  // The settings file as last written; an empty object while it is being written.
  Json settings_file() {
    Json settings = Json::parse(read_file(app_.config_dir() / "settings.json"), nullptr, false);
    return settings.is_object() ? settings : Json::object();
  }

  // The headings that assistive technology finds in the window: only the shown screen's.
  std::set<std::string> headings(AccessibleWindow& window) {
    std::set<std::string> names;
    for (const auto& node : window.tree()) {
      if (node.role == "heading") names.insert(node.name);
    }
    return names;
  }

  ::testing::AssertionResult moved_to(AccessibleWindow& window, const std::string& title,
                                      std::chrono::seconds limit = 10s) {
    if (!window.wait_focus("heading", title, limit)) {
      const auto focused = window.focused();
      return ::testing::AssertionFailure() << "the focus is not on \"" << title << "\" but on "
                                           << (focused ? focused->role + " \"" + focused->name + "\"" : "nothing");
    }
    const auto shown = headings(window);
    if (shown != std::set<std::string>{title}) {
      std::string list;
      for (const auto& name : shown) list += " \"" + name + "\"";
      return ::testing::AssertionFailure() << "headings in the tree:" << list;
    }
    return ::testing::AssertionSuccess();
  }

  std::shared_ptr<dev::DevAccount> account_;
  fs::path opened_;
};

TEST_F(SetupGuide, ANewUserWalksTheGuideSignsInDictatesAndFinishes) {
  app_.start();
  ASSERT_TRUE(eventually([&] { return app_.window("setup")["visible"] == true; }));
  EXPECT_EQ(app_.window("settings")["visible"], false);
  AccessibleWindow guide(app_.pid(), "Tervo Dictation");

  // Welcome: the heading only assistive technology reads, the shortcut by its words.
  ASSERT_TRUE(moved_to(guide, "Tervo Dictation", 30s));
  EXPECT_TRUE(guide.shows("image", "Shift Alt Space"));
  EXPECT_TRUE(wait_log("setup: page welcome"));
  screenshot("setup-welcome", "setup");

  // Typing and microphone are allowed on this desktop: nothing to open, "Continue" is enabled.
  guide.click("push button", "Continue");
  ASSERT_TRUE(moved_to(guide, "Turn on Tervo Dictation"));
  EXPECT_FALSE(guide.shows("push button", "Open System Settings"));
  EXPECT_TRUE(guide.wait_for("push button", "Continue").has("enabled"));
  guide.click("push button", "Continue");
  ASSERT_TRUE(moved_to(guide, "Allow the microphone"));
  EXPECT_FALSE(guide.shows("push button", "Allow microphone"));
  // Back and forth: the back button returns to the previous screen.
  guide.click("push button", "‹ Back");
  ASSERT_TRUE(moved_to(guide, "Turn on Tervo Dictation"));
  guide.click("push button", "Continue");
  ASSERT_TRUE(moved_to(guide, "Allow the microphone"));
  guide.click("push button", "Continue");

  // Output: the cards are radios named by their titles.
  ASSERT_TRUE(moved_to(guide, "How should your words appear?"));
  EXPECT_TRUE(guide.wait_for("radio button", "Native").has("checked"));
  guide.click("radio button", "English");
  EXPECT_TRUE(eventually([&] { return settings_file().value("mode", "") == "english"; }));
  EXPECT_TRUE(guide.wait_for("radio button", "English").has("checked"));
  EXPECT_FALSE(guide.wait_for("radio button", "Native").has("checked"));
  guide.click("push button", "Continue");

  // Account: the browser signs in and the application comes back to the colour by itself.
  ASSERT_TRUE(moved_to(guide, "Create your free account"));
  guide.click("push button", "Create a free account");
  ASSERT_TRUE(moved_to(guide, "Pick a color", 30s)) << read_file(app_.home() / "link-launch.log");
  EXPECT_EQ(app_.eval("setup", "return document.getElementById('color-badge').textContent.replace(/\\s+/g, ' ').trim()"),
            "Signed in as dev@tervo.test");
  const auto opened = read_file(opened_);
  EXPECT_TRUE(opened.starts_with(service_->api_base() + "/dictation/sign-in?challenge=")) << opened;
  ASSERT_EQ(account_->keys().size(), 1u);
  const std::string key = account_->keys()[0];

  // Colour: swatches are radios named by the colours.
  guide.click("radio button", "Teal");
  EXPECT_TRUE(eventually([&] { return settings_file().value("color", "") == "teal"; }));
  EXPECT_TRUE(guide.wait_for("radio button", "Teal").has("checked"));
  // The preview pill's bars move by design: the picture is taken once the page is at rest.
  screenshot("setup-color", "setup", false);
  guide.click("push button", "Continue");

  // Try: the box, named by what it shows, receives a dictation in the chosen mode.
  ASSERT_TRUE(moved_to(guide, "Try it"));
  const std::string box = "Click here and press Shift+Alt+Space";
  guide.focus("entry", box);
  ASSERT_TRUE(guide.wait_focus("entry", box));
  EXPECT_TRUE(guide.shows("push button", "Add credits"));
  press("shift+alt+space");
  ASSERT_TRUE(wait_log("capture started; target pid Some(" + std::to_string(app_.pid()) + ")")) << log();
  const SpeechSignal speech = make_speech_signal(2.5);
  auto spoken = speak(speech);
  EXPECT_TRUE(eventually([&] { return guide.text("entry", box) == kEnglish[1]; }, 20s)) << guide.text("entry", box);
  EXPECT_EQ(spoken.get().status, 0);
  press("Escape");
  ASSERT_TRUE(shows_result("done", "Done"));
  EXPECT_TRUE(eventually([&] { return guide.text("entry", box) == kEnglish[2]; })) << guide.text("entry", box);
  EXPECT_EQ(app_.eval("setup", "return document.getElementById('try-done').hidden"), false);
  screenshot("setup-try", "setup");
  const auto stream = service_->wait_for_stream_end(0, 20s);
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(stream->authorization, "Bearer " + key);
  EXPECT_NE(stream->messages.front().text.find(R"("output":"english")"), std::string::npos)
      << stream->messages.front().text;

  // Finish: the setup is done and its window goes.
  guide.click("push button", "Finish");
  EXPECT_TRUE(eventually([&] { return app_.window("setup")["visible"] == false; }));
  EXPECT_TRUE(eventually([&] { return !guide.showing(); }));
  const Json settings = settings_file();
  EXPECT_EQ(settings["setup_done"], true);
  EXPECT_EQ(settings["mode"], "english");
  EXPECT_EQ(settings["color"], "teal");
  EXPECT_TRUE(log_has_in_order({"setup: page welcome", "setup: page typing", "setup: page mic", "setup: page typing",
                                "setup: page mic", "setup: page output", "setup: page account",
                                "sign in: browser opened for sign-up", "sign in: ok", "setup: page color",
                                "setup: page try", "setup: finished"}));
  for (const std::string& secret : {key, std::string("Bearer ")}) {
    EXPECT_EQ(log().find(secret), std::string::npos) << secret;
  }

  // The next launch shows the settings window.
  EXPECT_EQ(app_.control(Json{{"op", "tray"}, {"item", "quit"}})["chosen"], true);
  ASSERT_EQ(app_.wait_exit(), 0);
  app_.start();
  EXPECT_TRUE(eventually([&] { return app_.window("settings")["visible"] == true; }));
  EXPECT_EQ(app_.window("setup")["visible"], false);
  AccessibleWindow settings_window(app_.pid(), "Tervo Dictation");
  EXPECT_TRUE(eventually([&] { return settings_window.showing(); }));
}

}  // namespace
}  // namespace tervo::testing

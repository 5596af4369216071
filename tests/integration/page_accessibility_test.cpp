// The setup and settings pages as a screen reader and a keyboard user meet them in the real
// window: every text a sighted user reads is in the AT-SPI tree (the step, the status lines),
// a live region's change is announced, the focus stays in the page when the control that had it
// goes away, and the focus ring follows the arrow keys through radios.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "app_under_test.h"
#include "processes.h"
#include "support/accessibility.h"

namespace tervo::testing {
namespace {

using ::testing::Contains;

// The texts that the shown part of a page lays out for the eye: every run of text under the
// root that is rendered, and not hidden from assistive technology on purpose.
constexpr const char* kVisibleTexts = R"(
  const runs = [];
  const walker = document.createTreeWalker(document.querySelector(ROOT), NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent.replace(/\s+/g, ' ').trim();
    const parent = node.parentElement;
    if (!text || parent.closest('[aria-hidden="true"], [hidden], [inert]')) continue;
    if (parent.getClientRects().length === 0) continue;
    runs.push(text);
  }
  return runs)";

std::string squeeze(const std::string& text) {
  return std::regex_replace(std::regex_replace(text, std::regex("\\s+"), " "), std::regex("^ | $"), "");
}

// The page's visible texts that the window's accessibility tree does not hold; empty once the
// tree has caught up with the page.
std::vector<std::string> unread_texts(AppUnderTest& app, AccessibleWindow& window, const std::string& label,
                                      const std::string& root) {
  std::vector<std::string> unread;
  eventually([&] {
    std::string script = kVisibleTexts;
    script.replace(script.find("ROOT"), 4, Json(root).dump());
    const Json runs = app.eval(label, script);
    std::string tree;
    for (const auto& text : window.texts()) tree += " | " + squeeze(text);
    unread.clear();
    for (const auto& run : runs) {
      if (tree.find(run.get<std::string>()) == std::string::npos) unread.push_back(run);
    }
    return unread.empty();
  });
  return unread;
}

// The desktop's browser for the sign-in page only writes down what it is asked to open, so that
// a sign-in starts and then waits.
void install_recording_browser(AppUnderTest& app) {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data_home, nullptr) << "run inside scripts/desktop-session";
  const fs::path data = data_home;
  write_file(data / "record-url", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (app.home() / "opened.txt").string() + "'\n");
  fs::permissions(data / "record-url", fs::perms::owner_all);
  write_file(data / "applications/record-url.desktop",
             "[Desktop Entry]\nType=Application\nName=Record URL\nExec=" + (data / "record-url").string() +
                 " %u\nMimeType=x-scheme-handler/https;\n");
  write_file(app.home() / ".config/mimeapps.list", "[Default Applications]\nx-scheme-handler/https=record-url.desktop\n");
}

void press(const std::string& keys) { ASSERT_EQ(run_shell("xdotool key --delay 60 " + keys).status, 0) << keys; }

class PageAccessibility : public ::testing::Test {
 protected:
  void start_setup() {
    install_recording_browser(app_);
    // Nothing here asks the service anything that needs an answer; whatever asks fails at once.
    app_.environment["TERVO_TEST_API_BASE"] = "https://127.0.0.1:9";
    app_.start();
    ASSERT_TRUE(eventually([&] { return app_.window("setup")["visible"] == true; }));
    ASSERT_TRUE(app_.page_ready("setup"));
    window_ = std::make_unique<AccessibleWindow>(app_.pid(), "Tervo Dictation");
    ASSERT_TRUE(window_->wait_focus("heading", "Tervo Dictation", 30s));
  }

  // Presses the screen's "Continue" as assistive technology does; the next screen's title takes
  // the focus.
  ::testing::AssertionResult next(const std::string& title) {
    window_->click("push button", "Continue");
    return focused_on("heading", title);
  }

  ::testing::AssertionResult focused_on(const std::string& role, const std::string& name) {
    if (window_->wait_focus(role, name)) return ::testing::AssertionSuccess();
    const auto focused = window_->focused();
    return ::testing::AssertionFailure() << "the focus is not on " << role << " \"" << name << "\" but on "
                                         << (focused ? focused->role + " \"" + focused->name + "\"" : "nothing");
  }

  // A sign-in completed elsewhere: the keyring holds an account, and the application says so.
  void sign_in_from_keyring() {
    for (const auto& [entry, value] : {std::pair{"dictation-key", "tvk_accessibility"},
                                       std::pair{"dictation-email", "ana@example.com"}}) {
      ASSERT_EQ(run_shell(std::string("printf '%s' ") + value + " | secret-tool store --label=" + entry +
                          " service io.tervo.dictation username " + entry)
                    .status,
                0);
    }
    app_.control(Json{{"op", "emit"}, {"window", "setup"}, {"event", "account-changed"}, {"payload", "signed-in"}});
  }

  // The page's own view of where the focus is, for a focus that assistive technology misses.
  std::string page_focus() {
    return app_.eval("setup", R"(
      const el = document.activeElement;
      return el === document.body ? 'the document' : el.tagName + ' ' + (el.id || el.textContent.trim());)");
  }

  // Whether the radio that has the focus shows the 2 px focus ring where it is drawn: on the
  // card or swatch around the radio, on the option's label, or on the radio itself.
  bool ring_on_focused_radio(const std::string& label) {
    return app_.eval(label, R"(
      const radio = document.activeElement;
      if (radio?.type !== 'radio') return false;
      const drawn = radio.closest('.mode, .swatch') ?? document.querySelector(`label[for="${radio.id}"]`) ?? radio;
      const style = getComputedStyle(drawn);
      return style.outlineStyle === 'solid' && style.outlineWidth === '2px';)") == Json(true);
  }

  AppUnderTest app_;
  std::unique_ptr<AccessibleWindow> window_;
};

TEST_F(PageAccessibility, TheSetupGuideGivesEveryTextItShowsTheStepAndTheStatusLines) {
  start_setup();
  AccessibleWindow& guide = *window_;
  EXPECT_EQ(unread_texts(app_, guide, "setup", ".screen.current"), std::vector<std::string>{});

  const std::vector<std::string> titles = {"Turn on Tervo Dictation", "Allow the microphone",
                                           "How should your words appear?", "Create your free account"};
  for (std::size_t step = 1; step <= titles.size(); ++step) {
    ASSERT_TRUE(next(titles[step - 1]));
    EXPECT_THAT(guide.texts(), Contains("Step " + std::to_string(step) + " of 6")) << titles[step - 1];
    EXPECT_EQ(unread_texts(app_, guide, "setup", ".screen.current"), std::vector<std::string>{}) << titles[step - 1];
    // Typing and the microphone are allowed on this desktop, and the status lines say so.
    if (step <= 2) {
      EXPECT_EQ(guide.text("status bar", ""), "Allowed") << titles[step - 1];
    }
    // The output cards are read with their samples.
    if (step == 3) {
      EXPECT_EQ(guide.wait_for("radio button", "Native + English").description,
                "Your language as you speak, with English added when you stop. ਮੈਨੂੰ ਆਪਣੀ ਅਪੌਇੰਟਮੈਂਟ ਦਾ ਸਮਾਂ ਬਦਲਣਾ "
                "ਹੈ। I would like to reschedule my appointment.");
    }
  }

  // The waiting panel's status line, read, then changed by a failed sign-in: the new text is in
  // the tree and announced.
  guide.click("push button", "Create a free account");
  ASSERT_TRUE(focused_on("heading", "Finish in your browser"));
  EXPECT_EQ(guide.text("status bar", ""),
            "Sign up or sign in there. Tervo Dictation will come back here by itself.");
  EXPECT_EQ(unread_texts(app_, guide, "setup", ".screen.current"), std::vector<std::string>{});
  guide.listen();
  app_.control(Json{{"op", "emit"}, {"window", "setup"}, {"event", "sign-in"}, {"payload", "rate_limited"}});
  const std::string failure = "Too many attempts. Try again in a minute.";
  EXPECT_THAT(guide.heard(failure), Contains(failure));
  EXPECT_EQ(guide.text("status bar", ""), failure);
  EXPECT_EQ(unread_texts(app_, guide, "setup", ".screen.current"), std::vector<std::string>{});

  // The last two steps, after a sign-in; the try box's success line is announced as it shows.
  sign_in_from_keyring();
  ASSERT_TRUE(focused_on("heading", "Pick a color"));
  EXPECT_THAT(guide.texts(), Contains("Step 5 of 6"));
  EXPECT_EQ(unread_texts(app_, guide, "setup", ".screen.current"), std::vector<std::string>{});
  ASSERT_TRUE(next("Try it"));
  EXPECT_THAT(guide.texts(), Contains("Step 6 of 6"));
  EXPECT_EQ(unread_texts(app_, guide, "setup", ".screen.current"), std::vector<std::string>{});
  const std::string box = "Click here and press Shift+Alt+Space";
  guide.focus("entry", box);
  ASSERT_TRUE(guide.wait_focus("entry", box));
  guide.listen();
  ASSERT_EQ(run_shell("xdotool type --delay 40 'Hello'").status, 0);
  const std::string done = "That's it. Press Shift+Alt+Space in any app to dictate.";
  EXPECT_THAT(guide.heard(done), Contains(done));
  EXPECT_EQ(unread_texts(app_, guide, "setup", ".screen.current"), std::vector<std::string>{});
}

TEST_F(PageAccessibility, TheFocusStaysInTheAccountPanelWhenTheControlThatHadItGoes) {
  start_setup();
  for (const char* title : {"Turn on Tervo Dictation", "Allow the microphone", "How should your words appear?",
                            "Create your free account"}) {
    ASSERT_TRUE(next(title));
  }

  // By keys alone: "Create a free account", then along the waiting panel to "Sign in instead".
  press("Tab");
  ASSERT_TRUE(focused_on("push button", "Create a free account"));
  press("Return");
  ASSERT_TRUE(focused_on("heading", "Finish in your browser"));
  for (const char* control : {"Open the browser again", "Cancel", "Sign in instead"}) {
    press("Tab");
    ASSERT_TRUE(focused_on("push button", control));
  }
  // "Sign in instead" starts a sign-in and goes away with it: the panel's title takes the focus,
  // and Tab goes on in the page.
  press("Return");
  EXPECT_TRUE(focused_on("heading", "Finish in your browser")) << page_focus();
  EXPECT_FALSE(window_->shows("push button", "Sign in instead"));
  press("Tab");
  EXPECT_TRUE(focused_on("push button", "Open the browser again")) << page_focus();

  // Again as a sign-up, and this time a failed sign-in takes "Sign in instead" away while it has
  // the focus: "Try again" takes it.
  press("Tab");
  ASSERT_TRUE(focused_on("push button", "Cancel"));
  press("Return");
  ASSERT_TRUE(focused_on("push button", "Create a free account"));
  press("Return");
  ASSERT_TRUE(focused_on("heading", "Finish in your browser"));
  press("Tab Tab Tab");
  ASSERT_TRUE(focused_on("push button", "Sign in instead"));
  app_.control(Json{{"op", "emit"}, {"window", "setup"}, {"event", "sign-in"}, {"payload", "expired"}});
  EXPECT_TRUE(focused_on("push button", "Try again")) << page_focus();
  press("Tab");
  EXPECT_TRUE(focused_on("push button", "Cancel")) << page_focus();
}

TEST_F(PageAccessibility, TheFocusRingStaysOnTheSetupGuidesRadiosThatArrowKeysChoose) {
  start_setup();
  for (const char* title : {"Turn on Tervo Dictation", "Allow the microphone", "How should your words appear?"}) {
    ASSERT_TRUE(next(title));
  }
  press("Tab");
  ASSERT_TRUE(focused_on("radio button", "Native"));
  EXPECT_TRUE(ring_on_focused_radio("setup"));
  for (const char* mode : {"Native + English", "English"}) {
    press("Down");
    ASSERT_TRUE(focused_on("radio button", mode));
    EXPECT_TRUE(window_->wait_for("radio button", mode).has("checked")) << mode;
    EXPECT_TRUE(ring_on_focused_radio("setup")) << mode;
  }

  // On to the colours by a completed sign-in.
  ASSERT_TRUE(next("Create your free account"));
  sign_in_from_keyring();
  ASSERT_TRUE(focused_on("heading", "Pick a color"));
  press("Tab");
  ASSERT_TRUE(focused_on("radio button", "Sand"));
  EXPECT_TRUE(ring_on_focused_radio("setup"));
  for (const char* color : {"Graphite", "Slate"}) {
    press("Right");
    ASSERT_TRUE(focused_on("radio button", color));
    EXPECT_TRUE(ring_on_focused_radio("setup")) << color;
  }
}

TEST_F(PageAccessibility, TheFocusRingStaysOnTheSettingsRadiosThatArrowKeysChoose) {
  write_file(app_.config_dir() / "settings.json", finished_setup_settings());
  app_.environment["TERVO_TEST_API_BASE"] = "https://127.0.0.1:9";
  app_.start();
  ASSERT_TRUE(eventually([&] { return app_.window("settings")["visible"] == true; }));
  ASSERT_TRUE(app_.page_ready("settings"));
  window_ = std::make_unique<AccessibleWindow>(app_.pid(), "Tervo Dictation");

  // Each group as the keyboard reaches it: its checked radio by Tab, the next by an arrow.
  const std::vector<std::pair<std::string, std::string>> groups = {
      {"Native", "Native + English"}, {"Sand", "Graphite"}, {"Bottom", "Top"}};
  for (const auto& [checked, next_one] : groups) {
    window_->focus("radio button", checked);
    ASSERT_TRUE(focused_on("radio button", checked));
    press("Right");
    ASSERT_TRUE(focused_on("radio button", next_one));
    EXPECT_TRUE(ring_on_focused_radio("settings")) << next_one;
  }
}

}  // namespace
}  // namespace tervo::testing

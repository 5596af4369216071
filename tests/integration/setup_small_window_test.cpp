// The setup guide in a window lower than the 640 points it is laid out for, as ordinary
// desktops give it: the session's 1920 x 1080 screen at scale 2 (530 points), and a 1024 x 600
// netbook screen with a top bar. Every screen's buttons are clicked with the real pointer where
// they show, the tallest screen is scrolled with the wheel, and Tab never takes "‹ Back" and the
// step out of view.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "app_under_test.h"
#include "processes.h"
#include "support/accessibility.h"
#include "support/screen.h"

namespace tervo::testing {
namespace {

struct Desktop {
  const char* name;
  int scale;           // GDK_SCALE
  int screen_width;    // 0: the session's own screen
  int screen_height;
};

void PrintTo(const Desktop& desktop, std::ostream* out) { *out << desktop.name; }

// Where the shown screen stands, as the page lays it out: the window's height, whether the page
// itself has scrolled (it must not: the screen scrolls inside it), how far the screen has
// scrolled and can scroll, where "‹ Back", the step and the action row's last button lie, and
// the bottom of the screen's content, measured as it stands once the screen is scrolled to its
// end.
constexpr const char* kScreenLayout = R"(
  const screen = document.querySelector('.screen.current');
  const rect = (el) => { const r = el.getBoundingClientRect(); return {top: r.top, bottom: r.bottom}; };
  const actions = screen.querySelector('.actions:not([hidden])');
  const content = [...screen.children].filter((el) => !el.matches('.topbar, .actions') && el.getClientRects().length);
  const end = content.at(-1).getBoundingClientRect().bottom - (screen.scrollHeight - screen.clientHeight - screen.scrollTop);
  return {
    height: innerHeight,
    page_scrolled: document.scrollingElement.scrollTop,
    scrolled: screen.scrollTop,
    overflow: screen.scrollHeight - screen.clientHeight,
    back: rect(screen.querySelector('.back')),
    step: rect(screen.querySelector('.progress-text')),
    action: actions ? rect([...actions.querySelectorAll('button')].filter((b) => !b.hidden).at(-1)) : null,
    actions_top: actions ? actions.getBoundingClientRect().top : innerHeight,
    bar_bottom: screen.querySelector('.topbar').getBoundingClientRect().bottom,
    focused: rect(document.activeElement.closest('label') ?? document.activeElement),
    content_end: end,
  };)";

class SetupInASmallWindow : public ::testing::TestWithParam<Desktop> {
 protected:
  void SetUp() override {
    const Desktop& desktop = GetParam();
    if (desktop.screen_width > 0) {
      screen_ = std::make_unique<PrivateScreen>(desktop.screen_width, desktop.screen_height);
      screen_->reserve_top(32);  // a desktop's top bar
      app_.environment["DISPLAY"] = screen_->name();
      display_ = "DISPLAY=" + screen_->name() + " ";
    }
    app_.environment["GDK_SCALE"] = std::to_string(desktop.scale);
    app_.environment["TERVO_TEST_API_BASE"] = "https://127.0.0.1:9";
    app_.start();
    ASSERT_TRUE(eventually([&] { return app_.window("setup")["visible"] == true; }));
    ASSERT_TRUE(app_.page_ready("setup"));
    guide_ = std::make_unique<AccessibleWindow>(app_.pid(), "Tervo Dictation");
    // The first click (on the welcome's "Continue") gives the window the keyboard's focus.
    guide_->wait_for("heading", "Tervo Dictation", 30s);
  }

  // Moves the real pointer to the middle of the control, where it shows on the screen.
  void point_at(const std::string& role, const std::string& name) {
    const auto box = guide_->extents(role, name);
    const int scale = GetParam().scale;
    const int x = (box.x + box.width / 2) * scale;
    const int y = (box.y + box.height / 2) * scale;
    ASSERT_EQ(run_shell(display_ + "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y)).status, 0);
  }

  void xdotool(const std::string& args) { ASSERT_EQ(run_shell(display_ + "xdotool " + args).status, 0) << args; }

  // The mouse's click on "Continue" brings the next screen, whose title takes the focus.
  ::testing::AssertionResult click_continue_to(const std::string& title) {
    point_at("push button", "Continue");
    xdotool("click 1");
    if (guide_->wait_focus("heading", title)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "a click on \"Continue\" did not lead to \"" << title << "\": "
                                         << app_.eval("setup", kScreenLayout);
  }

  Json layout() { return app_.eval("setup", kScreenLayout); }

  // "‹ Back", the step and the action row lie inside the window, the page has not scrolled, and
  // the content ends above the action row.
  static ::testing::AssertionResult in_reach(const Json& at) {
    const double height = at["height"];
    for (const char* part : {"back", "step", "action"}) {
      if (at[part].is_null()) continue;  // a screen without an action row (the account's choice)
      if (at[part]["top"].get<double>() < -0.5 || at[part]["bottom"].get<double>() > height + 0.5) {
        return ::testing::AssertionFailure() << part << " lies outside the window: " << at;
      }
    }
    if (at["page_scrolled"].get<double>() != 0) return ::testing::AssertionFailure() << "the page scrolled: " << at;
    if (at["content_end"].get<double>() > at["actions_top"].get<double>() + 0.5) {
      return ::testing::AssertionFailure() << "the content ends under the action row: " << at;
    }
    return ::testing::AssertionSuccess();
  }

  // The focused card lies whole between the top bar and the action row.
  static ::testing::AssertionResult clear_of_the_bars(const Json& at) {
    if (at["focused"]["top"].get<double>() < at["bar_bottom"].get<double>() - 0.5 ||
        at["focused"]["bottom"].get<double>() > at["actions_top"].get<double>() + 0.5) {
      return ::testing::AssertionFailure() << "the focused card lies under a bar: " << at;
    }
    return ::testing::AssertionSuccess();
  }

  std::unique_ptr<PrivateScreen> screen_;
  std::string display_;
  AppUnderTest app_;
  std::unique_ptr<AccessibleWindow> guide_;
};

TEST_P(SetupInASmallWindow, KeepsEveryScreensButtonsInReachOfTheMouseWheelAndKeyboard) {
  // The window is lower than the guide's 640 points.
  EXPECT_TRUE(eventually([&] { return app_.eval("setup", "return innerHeight").get<int>() < 640; }))
      << app_.eval("setup", "return innerHeight");

  ASSERT_TRUE(click_continue_to("Turn on Tervo Dictation"));
  EXPECT_TRUE(in_reach(layout()));
  ASSERT_TRUE(click_continue_to("Allow the microphone"));
  EXPECT_TRUE(in_reach(layout()));
  ASSERT_TRUE(click_continue_to("How should your words appear?"));

  // The output cards do not fit: the wheel scrolls them under the top bar and back.
  Json at = layout();
  EXPECT_TRUE(in_reach(at));
  ASSERT_GT(at["overflow"].get<double>(), 0) << at;
  // Turned a notch at a time over the middle card, as a hand does, until the screen has come to
  // its end, and back.
  point_at("radio button", "Native + English");
  EXPECT_TRUE(eventually([&] {
    xdotool("click 5");
    at = layout();
    return at["scrolled"].get<double>() >= at["overflow"].get<double>() - 1;
  })) << at;
  EXPECT_TRUE(in_reach(at));

  // By keys from there: the first card, scrolled under the top bar, comes back whole, and so
  // does the next; then "Continue"; the top bar stays in view all the way.
  xdotool("key --delay 60 Tab");
  ASSERT_TRUE(guide_->wait_focus("radio button", "Native"));
  EXPECT_TRUE(eventually([&] { return clear_of_the_bars(at = layout()); })) << at;
  EXPECT_TRUE(in_reach(at));
  xdotool("key --delay 60 Down");
  ASSERT_TRUE(guide_->wait_focus("radio button", "Native + English"));
  EXPECT_TRUE(eventually([&] { return clear_of_the_bars(at = layout()); })) << at;
  EXPECT_TRUE(in_reach(at));
  xdotool("key --delay 60 Tab");
  ASSERT_TRUE(guide_->wait_focus("push button", "Continue"));
  EXPECT_TRUE(in_reach(layout()));
  xdotool("key --delay 60 shift+Tab shift+Tab");
  ASSERT_TRUE(guide_->wait_focus("push button", "‹ Back"));
  EXPECT_TRUE(in_reach(layout()));

  // And the wheel back to the top.
  point_at("radio button", "Native + English");
  EXPECT_TRUE(eventually([&] {
    xdotool("click 4");
    at = layout();
    return at["scrolled"].get<double>() == 0;
  })) << at;

  // The mouse reaches "Continue" where it is.
  ASSERT_TRUE(click_continue_to("Create your free account"));
  EXPECT_TRUE(in_reach(layout()));
}

INSTANTIATE_TEST_SUITE_P(Desktops, SetupInASmallWindow,
                         ::testing::Values(Desktop{"Scale2On1920x1080", 2, 0, 0},
                                           Desktop{"Netbook1024x600", 1, 1024, 600}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tervo::testing

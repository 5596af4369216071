/*
 * Tests fit_widget, the fit_widget command's argument checks and widget_hover_step against the
 * test app's windows. fit_widget takes a size in points and converts it with the window's scale
 * factor. It keeps the window's horizontal centre and either its top or bottom edge, then sets the
 * outline of the pill. The window's recorded requests show the order of these steps. The hover
 * tests move the cursor step by step and check that only changes between inside and outside are
 * logged and emitted.
 */
#include "widget/widget_window.h"

#include <gtest/gtest.h>

#include "commands/table.h"
#include "log_capture.h"
#include "settings/settings.h"
#include "test_app.h"

namespace tervo {
namespace {

using testing::EmittedEvent;
using testing::FakeWindow;

const Monitor kMonitor{{0, 0}, {1728, 1117}, {0, 0}, {1728, 1080}, 1.0};

// First case: the window's centre is at y 900 + 70 = 970, below the monitor's centre, so the
// bottom edge at 1040 is kept and y = 1040 − 100 = 940, while x = 100 + (160 − 200) / 2 = 80 keeps
// the centre. At scale 2, 20 × 1000 points clamp to 40 × 800 and become 80 × 1600 pixels. Without
// a monitor the bottom edge at 240 is kept, giving y 140.
TEST(FitWidget, SizesInPhysicalPixelsKeepingCentreAndAnchoredEdge) {
  struct Case {
    const char* name;
    PhysicalPosition at;
    PhysicalSize size;
    double scale;
    bool on_monitor;
    double width, height;
    const char* anchor;
    PhysicalSize new_size;
    PhysicalPosition new_position;
  };
  // The centre case puts the window's centre at 488 + 141 / 2 = 558.5, half of the monitor height
  // 1117, and a centre on that line counts as top; 100.25 points at scale 2 are 200.5, rounded to
  // 201.
  const Case cases[] = {
      {"bottom half keeps the bottom edge", {100, 900}, {160, 140}, 1.0, true, 200, 100, "bottom", {200, 100}, {80, 940}},
      {"top half keeps the top edge", {100, 100}, {160, 140}, 1.0, true, 200, 100, "top", {200, 100}, {80, 100}},
      {"centre exactly at the monitor's centre is top", {100, 488}, {160, 141}, 1.0, true, 200, 100, "top",
       {200, 100}, {80, 488}},
      {"clamped to 40 and 800 points, scale 2", {0, 0}, {160, 140}, 2.0, true, 20, 1000, "top", {80, 1600}, {40, 0}},
      {"rounded half away from zero", {0, 0}, {160, 140}, 2.0, true, 100.25, 50, "top", {201, 100}, {-20, 0}},  // (160 - 201) / 2 truncates to -20
      {"no monitor anchors at the bottom", {100, 100}, {160, 140}, 1.0, false, 200, 100, "bottom", {200, 100},
       {80, 140}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindow window("widget");
    window.position = c.at;
    window.size = c.size;
    window.scale = c.scale;
    window.monitor = c.on_monitor ? std::optional(kMonitor) : std::nullopt;
    auto anchor = fit_widget(window, c.width, c.height);
    ASSERT_TRUE(anchor) << anchor.error();
    EXPECT_EQ(*anchor, c.anchor);
    EXPECT_EQ(window.size, c.new_size);
    EXPECT_EQ(window.position, c.new_position);
  }
}

// An unchanged size returns the anchor and issues only the outline request. A failing set_position
// returns its error after set_size has already taken effect. Failures of set_size or of the
// scale_factor query are returned as they are.
TEST(FitWidget, TheSameSizeChangesNothingAndFailuresAreAnswered) {
  FakeWindow window("widget");
  window.position = {100, 900};
  window.size = {160, 140};
  window.monitor = kMonitor;
  EXPECT_EQ(fit_widget(window, 160, 140), ShellResult<std::string>("bottom"));
  // Neither size nor place changes; only the pill's outline is renewed.
  EXPECT_EQ(window.requests, std::vector<std::string>{"set_opaque_shape"});

  window.failures["set_position"] = "cannot move";
  EXPECT_EQ(fit_widget(window, 200, 100), ShellResult<std::string>(std::unexpected("cannot move")));
  EXPECT_EQ(window.size, (PhysicalSize{200, 100}));  // the new size stays at the old place
  EXPECT_EQ(window.position, (PhysicalPosition{100, 900}));

  window.failures = {{"set_size", "cannot resize"}};
  EXPECT_EQ(fit_widget(window, 300, 100), ShellResult<std::string>(std::unexpected("cannot resize")));
  window.failures = {{"scale_factor", "gone"}};
  EXPECT_EQ(fit_widget(window, 300, 100), ShellResult<std::string>(std::unexpected("gone")));
}

TEST(FitWidget, CutsTheWindowToThePillAfterEveryFit) {
  struct Case {
    const char* name;
    PhysicalPosition at;
    double scale;
    double width, height;
    RoundedRect pill;
  };
  // The page's stack pads the 44-point pill by 16 points at the sides, and by 14 above it (18
  // when anchored at the top).
  const Case cases[] = {
      {"anchored at the bottom", {100, 900}, 1.0, 176, 76, {{16, 14}, {144, 44}, 22}},
      {"anchored at the top", {100, 100}, 1.0, 176, 76, {{16, 18}, {144, 44}, 22}},
      {"a wider result at scale 2", {100, 900}, 2.0, 260, 76, {{32, 28}, {456, 88}, 44}},
      {"too small to hold the pill", {100, 100}, 1.0, 40, 40, {{16, 18}, {8, 22}, 4}},
  };
  // At scale 1 and 176 × 76 points the pill is 176 − 32 = 144 wide and 44 high at x 16, with
  // radius 22, half its height. At scale 2 every value doubles, so the width is (260 − 32) × 2 =
  // 456. A 40 × 40 window leaves 8 × 22, so the radius becomes half the smaller side, 4.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindow window("widget");
    window.position = c.at;
    window.size = {160, 140};
    window.scale = c.scale;
    window.monitor = kMonitor;
    ASSERT_TRUE(fit_widget(window, c.width, c.height));
    EXPECT_EQ(window.opaque_shape, c.pill);
    // Cut only once the window has its new size and place.
    EXPECT_EQ(window.requests, (std::vector<std::string>{"set_size", "set_position", "set_opaque_shape"}));
  }

  // A failed fit leaves the outline it had.
  FakeWindow window("widget");
  // This window has no place or monitor set; set_size fails, so the fit stops before the cut and
  // the outline stays unset.
  window.size = {160, 140};
  window.failures["set_size"] = "cannot resize";
  EXPECT_FALSE(fit_widget(window, 176, 76));
  EXPECT_EQ(window.opaque_shape, std::nullopt);
}

// The string "200" for width is refused while the arguments are decoded, so the window records no
// request; a call that comes from no window is answered with an error.
TEST(FitWidgetCommand, RejectsAStringWidthWithoutTouchingTheWindow) {
  testing::TestApp app;
  app.shell.widget->size = {160, 140};
  CommandResult answer;
  CommandCall call{"fit_widget", R"({"width":"200","height":100})", app.shell.widget,
                   [&](CommandResult r) { answer = std::move(r); }};
  dispatch_command(app.context, call);
  EXPECT_EQ(answer, CommandResult(std::unexpected(
                        "invalid args `width` for command `fit_widget`: expected a number, found a string")));
  EXPECT_TRUE(app.shell.widget->requests.empty());

  CommandCall from_nowhere{"hide_widget", "{}", nullptr, [&](CommandResult r) { answer = std::move(r); }};
  dispatch_command(app.context, from_nowhere);
  EXPECT_FALSE(answer.has_value());
}

// The widget starts visible at (100, 200) with size 160 × 140, so inside means 100 ≤ x < 260 and
// 200 ≤ y < 340. step feeds the previous answer back into widget_hover_step, as a polling loop
// would.
class HoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.shell.widget->visible = true;
    app_.shell.widget->position = {100, 200};
    app_.shell.widget->size = {160, 140};
  }
  bool step(double x, double y) {
    app_.shell.cursor = CursorPosition{x, y};
    inside_ = widget_hover_step(app_.context, inside_);
    return inside_;
  }
  testing::LogCapture log_;
  testing::TestApp app_;
  bool inside_ = false;
};

// Six steps give four changes: only a change from the previous answer is logged and emitted, so
// the repeated inside at (259.9, 339.9) and the repeated outside at (99.9, 250) add nothing.
TEST_F(HoverTest, LeftAndTopEdgesAreInsideRightAndBottomEdgesOutside) {
  EXPECT_TRUE(step(100, 200));
  EXPECT_TRUE(step(259.9, 339.9));
  EXPECT_FALSE(step(260, 250));
  EXPECT_TRUE(step(150, 250));
  EXPECT_FALSE(step(150, 340));
  EXPECT_FALSE(step(99.9, 250));
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{"hover true", "hover false", "hover true", "hover false"}));
  EXPECT_EQ(app_.shell.emitted("widget-hover").size(), 4u);
}

// A hidden widget or a failed size query answers outside. The second hidden step repeats outside
// and emits nothing, so the list holds one event per change, each sent to the widget window.
TEST_F(HoverTest, HidingOrAFailedQueryCountsAsLeavingOnce) {
  EXPECT_TRUE(step(150, 250));
  app_.shell.widget->visible = false;
  EXPECT_FALSE(step(150, 250));
  EXPECT_FALSE(step(150, 250));
  app_.shell.widget->visible = true;
  EXPECT_TRUE(step(150, 250));
  app_.shell.widget->failures["outer_size"] = "gone";
  EXPECT_FALSE(step(150, 250));
  EXPECT_EQ(app_.shell.emitted(), (std::vector<EmittedEvent>{{"widget", "widget-hover", "true"},
                                                              {"widget", "widget-hover", "false"},
                                                              {"widget", "widget-hover", "true"},
                                                              {"widget", "widget-hover", "false"}}));
}

// With the widget removed, stepping answers outside and neither logs nor emits.
TEST_F(HoverTest, WithoutAWidgetNothingIsReported) {
  app_.shell.remove_window("widget");
  EXPECT_FALSE(step(150, 250));
  EXPECT_TRUE(app_.shell.emitted().empty());
  EXPECT_TRUE(log_.lines().empty());
}

}  // namespace
}  // namespace tervo

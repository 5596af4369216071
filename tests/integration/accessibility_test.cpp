// The AT-SPI harness against the real executable: the web content of the application's window
// reaches the accessibility bus, and the harness finds, clicks, focuses and reads its controls
// by role and accessible name. What it sees of hidden and inert content is what a screen
// reader would present.
#include <gtest/gtest.h>

#include <algorithm>

#include "app_under_test.h"
#include "processes.h"
#include "support/accessibility.h"

namespace tervo::testing {
namespace {

// Controls of every kind the pages use, put into the first launch's setup page, with the
// clicks they receive counted by the page.
constexpr const char* kFixture = R"(
  document.body.insertAdjacentHTML('beforeend', `
    <section id="harness">
      <h2 id="harness-title" tabindex="-1">Harness controls</h2>
      <button id="harness-button" type="button">Count a click</button>
      <textarea id="harness-notes" aria-label="Notes"></textarea>
      <div role="radiogroup" aria-label="Shades">
        <button type="button" role="radio" aria-checked="true">Light shade</button>
        <button type="button" role="radio" aria-checked="false">Dark shade</button>
      </div>
      <button type="button" hidden>Hidden control</button>
      <div inert><button type="button">Inert control</button></div>
    </section>`);
  window.harnessClicks = 0;
  document.getElementById('harness-button').addEventListener('click', () => { window.harnessClicks += 1; });
  return true)";

TEST(AccessibilityHarness, FindsClicksFocusesAndReadsThePageControlsByName) {
  AppUnderTest app;
  app.start();
  ASSERT_TRUE(eventually([&] { return app.window("setup")["visible"] == true; }));
  ASSERT_TRUE(app.page_ready("setup"));
  ASSERT_EQ(app.eval("setup", kFixture), Json(true));

  AccessibleWindow window(app.pid(), "Tervo Dictation");
  EXPECT_TRUE(window.showing());
  window.wait_for("heading", "Harness controls");

  window.click("push button", "Count a click");
  EXPECT_TRUE(eventually([&] { return app.eval("setup", "return window.harnessClicks") == Json(1); }));

  const auto light = window.wait_for("radio button", "Light shade");
  const auto dark = window.wait_for("radio button", "Dark shade");
  EXPECT_TRUE(light.has("checked"));
  EXPECT_FALSE(dark.has("checked"));

  // Focus given by the page shows on the bus, and so does focus given through the bus.
  app.eval("setup", "document.getElementById('harness-title').focus(); return true");
  EXPECT_TRUE(window.wait_focus("heading", "Harness controls"));
  window.focus("entry", "Notes");
  EXPECT_TRUE(window.wait_focus("entry", "Notes"));
  ASSERT_EQ(run_shell("xdotool type --delay 20 'typed here'").status, 0);
  EXPECT_TRUE(eventually([&] { return window.text("entry", "Notes") == "typed here"; }))
      << window.text("entry", "Notes");

  // Hidden and inert content is not presented at all.
  const auto nodes = window.tree();
  for (const char* absent : {"Hidden control", "Inert control"}) {
    EXPECT_FALSE(window.shows("push button", absent)) << absent;
    EXPECT_TRUE(std::none_of(nodes.begin(), nodes.end(), [&](const auto& node) { return node.name == absent; }))
        << absent;
  }
  EXPECT_TRUE(std::any_of(nodes.begin(), nodes.end(), [](const auto& node) { return node.name == "Count a click"; }));

  // Once the page hides the controls, they are gone from the bus too.
  app.eval("setup", "document.getElementById('harness').hidden = true; return true");
  window.wait_gone("push button", "Count a click");
  EXPECT_FALSE(window.shows("heading", "Harness controls"));
}

}  // namespace
}  // namespace tervo::testing

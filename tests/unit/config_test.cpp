/*
 * Checks the built-in configuration record against fixed expectations: identity and services,
 * icons, the three windows and their attributes, the content security policy and the command
 * access rules. It also covers the semantic-version parser, the threaded builder and the embedded
 * tray artwork. Every record test reads one shared instance from config(), so all of them depend
 * on create_context giving this exact result for empty page assets.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <string>

#include "config/config_thread.h"
#include "embedded_files.h"

namespace tervo {
namespace {

// Built lazily on the first call through a function-local static, so construction happens once per
// test binary and every test compares against the same instance.
const BuiltInConfig& config() {
  static const BuiltInConfig built = create_context(PageAssets{});
  return built;
}

TEST(BuiltInConfig, IdentityAndServices) {
  const auto& c = config();
  EXPECT_EQ(c.product_name, "Tervo Dictation");
  EXPECT_EQ(c.description, "Tervo Dictation");
  // Both the pre-release and build parts are empty, so to_string prints only the three numbers.
  EXPECT_EQ(c.version, (SemanticVersion{0, 2, 2, "", ""}));
  EXPECT_EQ(c.version.to_string(), "0.2.2");
  EXPECT_EQ(c.identifier, "io.tervo.dictation");
  EXPECT_EQ(c.services.deep_link.schemes, std::vector<std::string>{"tervo-dictation"});
  ASSERT_EQ(c.services.updater.endpoints.size(), 1u);
  EXPECT_TRUE(c.services.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(c.services.updater.endpoints[0].ends_with("/dictation/latest.json"));
  EXPECT_FALSE(c.services.updater.public_key.empty());
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                       "icons/128x128@2x.png", "icons/icon.icns",
                                                       "icons/icon.ico"}));
  // The size must be 32 × 32 pixels × 4 bytes = 4096.
  EXPECT_EQ(c.default_window_icon.size(), 32u * 32u * 4u);
}

TEST(BuiltInConfig, WindowsInOrderWithTheirAttributes) {
  // One row per window for the attributes that differ; the attributes shared by all three windows
  // are checked directly in the loop.
  struct Expected {
    const char* label;
    const char* page;
    double width, height;
    bool center, maximizable, decorations, overlay, hidden_title, transparent, shadow, on_top, all_workspaces,
        skip_taskbar, focusable, accept_first_mouse;
  };
  // Rows are compared by index, so they must stay in the order config().windows lists them.
  const Expected table[] = {
      {"widget", "widget.html", 80, 70, false, true, false, false, false, true, false, true, true, true, false, true},
      {"settings", "settings.html", 480, 780, true, true, true, false, false, false, true, false, false, false, true,
       false},
      {"setup", "setup.html", 480, 640, true, false, true, true, true, false, true, false, false, false, true, false},
  };
  const auto& windows = config().windows;
  ASSERT_EQ(windows.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& w = windows[i];
    const auto& e = table[i];
    SCOPED_TRACE(e.label);
    EXPECT_EQ(w.label, e.label);
    EXPECT_EQ(w.page, e.page);
    EXPECT_EQ(w.title, "Tervo Dictation");
    EXPECT_EQ(w.width, e.width);
    EXPECT_EQ(w.height, e.height);
    EXPECT_FALSE(w.visible);
    EXPECT_FALSE(w.resizable);
    EXPECT_TRUE(w.minimizable);
    EXPECT_TRUE(w.closable);
    EXPECT_EQ(w.center, e.center);
    EXPECT_EQ(w.maximizable, e.maximizable);
    EXPECT_EQ(w.decorations, e.decorations);
    EXPECT_EQ(w.title_bar_style == TitleBarStyle::Overlay, e.overlay);
    EXPECT_EQ(w.hidden_title, e.hidden_title);
    EXPECT_EQ(w.transparent, e.transparent);
    EXPECT_EQ(w.shadow, e.shadow);
    EXPECT_EQ(w.always_on_top, e.on_top);
    EXPECT_EQ(w.visible_on_all_workspaces, e.all_workspaces);
    EXPECT_EQ(w.skip_taskbar, e.skip_taskbar);
    EXPECT_EQ(w.focusable, e.focusable);
    // focus must equal focusable in every row.
    EXPECT_EQ(w.focus, e.focusable);
    EXPECT_EQ(w.accept_first_mouse, e.accept_first_mouse);
    EXPECT_TRUE(w.file_drop);
    EXPECT_TRUE(w.link_previews);
    EXPECT_FALSE(w.zoom_hotkeys || w.fullscreen || w.maximized || w.always_on_bottom || w.content_protected ||
                 w.incognito);
  }
  // window() returns a pointer into the same vector, and the lookup is case-sensitive: "Setup"
  // finds nothing.
  EXPECT_EQ(config().window("setup"), &windows[2]);
  EXPECT_EQ(config().window("Setup"), nullptr);
}

TEST(BuiltInConfig, SecurityPolicyAllowsOnlyTheAppsOwnAssets) {
  // Compared as one exact string, so any reordering or extra space in the policy fails the test.
  EXPECT_EQ(config().security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:; "
            "connect-src tervo://localhost");
}

TEST(BuiltInConfig, AccessRulesGrantTheNineGroupsToTheThreeWindowsOnly) {
  const auto& rules = config().access_rules;
  EXPECT_EQ(rules.groups.size(), 9u);
  // 93 is the count over the nine groups, so adding or removing a command in any group changes it.
  EXPECT_EQ(rules.command_count(), 93u);
  struct Case {
    const char* window;
    const char* command;
    bool granted;
  };
  // A grant needs an exact window label and an exact full command name. A bare group name
  // ("events"), a differently cased name ("Events.listen") and any window outside the three are
  // all refused.
  const Case cases[] = {
      {"widget", "events.listen", true},
      {"settings", "app.version", true},
      {"setup", "windows.start_dragging", true},
      {"widget", "windows.toggle_maximize", true},
      {"widget", "windows.set_position", false},  // moving windows is the program's own business
      {"widget", "windows.show", false},
      {"widget", "updater.check", false},
      {"setup", "deep_link.get_current", false},
      {"settings", "global_shortcut.register", false},
      {"elsewhere", "events.listen", false},
      {"widget", "events", false},
      {"widget", "Events.listen", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rules.grants(c.window, c.command), c.granted) << c.window << " " << c.command;
  }
}

TEST(SemanticVersion, ParsesValidTextsAndRefusesTheRest) {
  // Exercises every part: a pre-release after '-' and build metadata after '+', both kept verbatim
  // and printed back in the same form.
  auto v = parse_semantic_version("1.20.3-alpha.1+build.5");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, (SemanticVersion{1, 20, 3, "alpha.1", "build.5"}));
  EXPECT_EQ(v->to_string(), "1.20.3-alpha.1+build.5");
  EXPECT_EQ(parse_semantic_version("0.0.0").value(), (SemanticVersion{0, 0, 0, "", ""}));

  // The refused texts cover wrong part counts and leading zeros, both in the numbers and in a
  // numeric pre-release identifier. They also cover an empty pre-release or build part, an empty
  // identifier between dots, non-digits, surrounding whitespace, a leading sign and a non-ASCII
  // character.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3+", "1.2.3-01",
                          "1.2.3-a..b", "a.b.c", "1.2.x", " 1.2.3", "1.2.3 ", "-1.2.3", "1.2.3-é"}) {
    EXPECT_FALSE(parse_semantic_version(bad).has_value()) << bad;
  }
}

TEST(ConfigThread, BuildsTheSameRecordOnItsOwnThread) {
  // Only the version, the window count and the policy are compared with the directly built record.
  const auto built = build_config_on_thread(PageAssets{});
  EXPECT_EQ(built.version, config().version);
  EXPECT_EQ(built.windows.size(), 3u);
  EXPECT_EQ(built.security_policy, config().security_policy);
}

TEST(EmbeddedArtwork, TrayTemplateIsA33By36RgbaPng) {
  const auto png = embedded::tray_template_png();
  // Guards the reads up to byte 25 below; the signature, the header chunk's length and type, its
  // 13 data bytes and its CRC end at byte 33.
  ASSERT_GT(png.size(), 33u);
  const std::string signature(png.begin(), png.begin() + 8);
  EXPECT_EQ(signature, "\x89PNG\r\n\x1a\n");
  // Reads four bytes at an offset as a big-endian unsigned integer, the byte order PNG uses.
  auto be32 = [&](size_t at) {
    return (uint32_t{png[at]} << 24) | (uint32_t{png[at + 1]} << 16) | (uint32_t{png[at + 2]} << 8) | png[at + 3];
  };
  // Bytes 8–11 hold the first chunk's length, so its type sits at 12–15 and its data, starting
  // with width and height, begins at 16.
  EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
  EXPECT_EQ(be32(16), 33u);  // width
  EXPECT_EQ(be32(20), 36u);  // height
  EXPECT_EQ(png[24], 8);     // bit depth
  // Colour type 6 with bit depth 8 means four channels of eight bits each.
  EXPECT_EQ(png[25], 6);     // RGBA
}

}  // namespace
}  // namespace tervo

// The real executable on desktops as users have them: without a tray, without an X display, in
// a Wayland session, on a small laptop screen, without a compositing manager, without a
// microphone, and asked to end by a signal.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>

// Before Xlib, whose macros (ClientMessage) would take the stand-in's names.
#include "dev_service.h"

#include "app_under_test.h"
#include "processes.h"
#include "support/screen.h"

namespace tervo::testing {
namespace {

constexpr const char* kSetupDone = R"({"setup_done":true})";

fs::path tray_folder() { return fs::path(std::getenv("XDG_RUNTIME_DIR")) / "io.tervo.dictation"; }

bool log_has(AppUnderTest& app, const std::string& line) {
  return eventually([&] { return read_file(app.log_file()).find(" " + line + "\n") != std::string::npos; });
}

// The settings window, shown at start-up once the setup is done.
unsigned long start_with_settings(AppUnderTest& app) {
  write_file(app.config_dir() / "settings.json", kSetupDone);
  app.start();
  EXPECT_TRUE(eventually([&] { return app.window("settings")["visible"] == true; }));
  return app.window("settings")["xid"].get<unsigned long>();
}

TEST(Desktop, WithoutATrayHostClosingTheSettingsWindowQuitsWithZero) {
  AppUnderTest app;
  app.with_tray_host = false;
  const auto settings = start_with_settings(app);
  EXPECT_TRUE(log_has(app, "tray: no host shows the icon; closing the setup or settings window quits"));

  XDisplay x;
  x.request_close(settings);
  EXPECT_EQ(app.wait_exit(), 0);
  EXPECT_TRUE(log_has(app, "settings closed without a tray host: quitting"));
  // The quit did the exit work: the tray's image is gone with its folder.
  EXPECT_FALSE(fs::exists(tray_folder()));
}

TEST(Desktop, WithATrayHostClosingHidesAndThePanelGetsASymbolicIcon) {
  AppUnderTest app;
  const auto settings = start_with_settings(app);
  TrayHost& host = *app.tray_host();
  ASSERT_TRUE(eventually([&] { return host.items().size() == 1; }));
  const std::string item = host.items().front();

  // The panel is handed the symbolic icon by name, with the folder that holds it and the PNG
  // that stands in for it where a host cannot draw the SVG.
  EXPECT_EQ(host.item_property(item, "IconName"), "io_tervo_dictation_main-symbolic");
  EXPECT_EQ(host.item_property(item, "IconThemePath"), tray_folder().string());
  EXPECT_EQ(read_file(tray_folder() / "io_tervo_dictation_main-symbolic.svg"),
            read_file(fs::path(TERVO_SOURCE_DIR) / "icons/source/tray-symbolic.svg"));
  EXPECT_EQ(read_file(tray_folder() / "io_tervo_dictation_main.png"),
            read_file(fs::path(TERVO_SOURCE_DIR) / "icons/tray-template.png"));

  XDisplay x;
  x.request_close(settings);
  ASSERT_TRUE(eventually([&] { return app.window("settings")["visible"] == false; }));
  EXPECT_FALSE(app.wait_exit(500ms).has_value());
  EXPECT_EQ(read_file(app.log_file()).find("tray: no host"), std::string::npos);
}

TEST(Desktop, APanelStartedLaterBringsTheHidingBack) {
  AppUnderTest app;
  app.with_tray_host = false;
  const auto settings = start_with_settings(app);
  ASSERT_TRUE(log_has(app, "tray: no host shows the icon; closing the setup or settings window quits"));

  app.add_tray_host();
  XDisplay x;
  x.request_close(settings);
  ASSERT_TRUE(eventually([&] { return app.window("settings")["visible"] == false; }));
  EXPECT_FALSE(app.wait_exit(500ms).has_value());

  // And when the panel goes again, closing is the way out once more.
  app.remove_tray_host();
  EXPECT_EQ(app.launch_again(), 0);  // the reopen
  ASSERT_TRUE(eventually([&] { return app.window("settings")["visible"] == true; }));
  x.request_close(settings);
  EXPECT_EQ(app.wait_exit(), 0);
}

TEST(Desktop, TheGuidesLastScreenSaysHowToReachTheSettingsWithOrWithoutATray) {
  for (const bool tray : {true, false}) {
    SCOPED_TRACE(tray ? "with a tray host" : "without a tray host");
    AppUnderTest app;
    app.with_tray_host = tray;
    app.start();
    ASSERT_TRUE(eventually([&] { return app.window("setup")["visible"] == true; }));
    ASSERT_TRUE(app.page_ready("setup"));
    const std::string note = tray ? "Change the shortcut, output and color in Settings."
                                  : "To change the shortcut, output and color later, open Tervo Dictation again from "
                                    "your applications menu.";
    EXPECT_TRUE(eventually([&] {
      return app.eval("setup", "return document.getElementById('try-note').textContent") == note;
    })) << app.eval("setup", "return document.getElementById('try-note').textContent");
  }
}

// The window's page as the page itself measures it.
Json page_size(AppUnderTest& app, const std::string& label) {
  return app.eval(label, "return {width: innerWidth, height: innerHeight}");
}

TEST(Desktop, AfterTheGuideALaunchShowsTheSettingsWindowAtItsOwnSize) {
  const Json own_size{{"width", 480}, {"height", 780}};
  // A first launch once setup is done.
  {
    AppUnderTest app;
    start_with_settings(app);
    ASSERT_TRUE(app.page_ready("settings"));
    EXPECT_TRUE(eventually([&] { return page_size(app, "settings") == own_size; })) << page_size(app, "settings");
  }
  // The guide finished, then the app launched again: the settings window, whose page loaded
  // long before while it was hidden, comes up for the first time.
  AppUnderTest app;
  app.start();
  ASSERT_TRUE(eventually([&] { return app.window("setup")["visible"] == true; }));
  ASSERT_TRUE(app.page_ready("setup"));
  ASSERT_TRUE(app.page_ready("settings"));
  app.eval("setup", "await window.__TERVO_IPC__.invoke('finish_setup'); return true");
  ASSERT_TRUE(eventually([&] { return app.window("setup")["visible"] == false; }));
  EXPECT_EQ(app.launch_again(), 0);
  ASSERT_TRUE(eventually([&] { return app.window("settings")["visible"] == true; }));
  EXPECT_TRUE(eventually([&] { return page_size(app, "settings") == own_size; })) << page_size(app, "settings");
  // As the X server has it: the window's content, without the frame.
  XDisplay x;
  const auto xid = app.window("settings")["xid"].get<unsigned long>();
  EXPECT_EQ(x.size_of(xid), (std::pair<int, int>{480, 780}));
}

TEST(Desktop, InAWaylandSessionTheLogSaysWhatReachesNativeWaylandApps) {
  const std::string line = "wayland session: the shortcut and typing reach x11 windows only";
  struct Case {
    std::string wayland_display;  // empty: unset
    std::string session_type;
    bool says;
  };
  for (const Case& c : {Case{"", "x11", false}, Case{"wayland-0", "", true}, Case{"", "wayland", true}}) {
    SCOPED_TRACE(c.wayland_display + " " + c.session_type);
    AppUnderTest app;
    app.environment["WAYLAND_DISPLAY"] = c.wayland_display;
    app.environment["XDG_SESSION_TYPE"] = c.session_type;
    app.start();
    // Through XWayland's X display, as there: the app starts and shows its window.
    ASSERT_TRUE(eventually([&] { return app.window("setup")["visible"] == true; }));
    ASSERT_TRUE(log_has(app, "launch 0.2.2; typing allowed true"));
    EXPECT_EQ(read_file(app.log_file()).find(" " + line + "\n") != std::string::npos, c.says)
        << read_file(app.log_file());
  }
}

TEST(Desktop, EndingSignalsQuitWithZeroAndTakeTheTrayImageAlong) {
  for (const auto& [number, name] : {std::pair{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    AppUnderTest app;
    app.start();
    ASSERT_TRUE(eventually([&] { return app.window("setup")["visible"] == true; }));
    ASSERT_TRUE(fs::exists(tray_folder() / "io_tervo_dictation_main.png"));
    ASSERT_EQ(::kill(app.pid(), number), 0);
    EXPECT_EQ(app.wait_exit(), 0);
    EXPECT_FALSE(fs::exists(tray_folder()));
    EXPECT_TRUE(log_has(app, std::string("quit on ") + name));
  }
}

TEST(Desktop, WithoutAnXDisplayTheLaunchSaysWhyAndEndsWithOne) {
  AppUnderTest app;
  const std::string needs = "Tervo Dictation needs an X11 session, or XWayland in a Wayland session.";
  struct Case {
    std::string display;
    std::string wayland;
    std::string message;
  };
  const Case cases[] = {
      {"", "", "tervo-dictation: no X display: DISPLAY is not set. " + needs},
      {"", "wayland-0", "tervo-dictation: no X display: DISPLAY is not set. " + needs},
      {":987", "", "tervo-dictation: cannot open the X display \":987\" (DISPLAY). " + needs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display + " " + c.wayland);
    app.environment["DISPLAY"] = c.display;
    app.environment["WAYLAND_DISPLAY"] = c.wayland;
    fs::remove(app.home() / "again.log");
    EXPECT_EQ(app.launch_again(), 1);
    EXPECT_EQ(read_file(app.home() / "again.log"), c.message + "\n");
  }

  // The options are read before any display is opened: they work without one.
  app.environment["DISPLAY"] = "";
  fs::remove(app.home() / "again.log");
  EXPECT_EQ(app.launch_again({"--version"}), 0);
  EXPECT_EQ(read_file(app.home() / "again.log"), "Tervo Dictation 0.2.2\n");
  fs::remove(app.home() / "again.log");
  EXPECT_EQ(app.launch_again({"--help"}), 0);
  const std::string help = read_file(app.home() / "again.log");
  EXPECT_NE(help.find("--version"), std::string::npos) << help;
  fs::remove(app.home() / "again.log");
  EXPECT_EQ(app.launch_again({"--bogus"}), 1);
  EXPECT_EQ(read_file(app.home() / "again.log"), "Unknown option --bogus\n");
}

TEST(Desktop, OnALaptopScreenTheSettingsWindowStaysInTheWorkAreaAndItsPageScrolls) {
  PrivateScreen screen(1366, 768);
  screen.reserve_top(32);  // a desktop's top bar
  AppUnderTest app;
  app.environment["DISPLAY"] = screen.name();
  start_with_settings(app);
  ASSERT_TRUE(app.page_ready("settings"));

  // The whole frame, title bar included, lies in the work area, as the X server has it.
  ASSERT_EQ(screen.work_area(), (std::vector<unsigned long>{0, 32, 1366, 736}));
  const auto xid = app.window("settings")["xid"].get<unsigned long>();
  std::vector<int> frame;
  EXPECT_TRUE(eventually([&] {
    frame = screen.frame_of(xid);
    return frame.size() == 4 && frame[0] >= 0 && frame[1] >= 32 && frame[0] + frame[2] <= 1366 &&
           frame[1] + frame[3] <= 768 && frame[3] > 700;
  })) << ::testing::PrintToString(frame);

  // The page is shorter than it was made for (the web process learns its new size a moment
  // later), and its end can be scrolled into view.
  EXPECT_TRUE(eventually([&] { return app.eval("settings", "return innerHeight").get<int>() < 780; }));
  // The account and usage rows fill in as their answers arrive and may lengthen the page after
  // a scroll, so the scroll is repeated until the page has settled.
  Json page;
  eventually([&] {
    page = app.eval("settings", R"(
      const shown = [...document.body.querySelectorAll('*')].filter((e) => e.getClientRects().length > 0);
      const last = shown.at(-1);
      last.scrollIntoView({block: 'end'});
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return {inner: innerHeight, bottom: last.getBoundingClientRect().bottom,
              scrolled: document.scrollingElement.scrollTop};)");
    return page["bottom"].get<double>() <= page["inner"].get<double>() + 1;
  });
  EXPECT_EQ(page["inner"], app.window("settings")["height"]) << page;
  // The settings page is taller than the window here: its end comes into view by scrolling (to
  // the fraction of a pixel that layout leaves).
  EXPECT_GT(page["scrolled"].get<double>(), 0) << page;
  EXPECT_LE(page["bottom"].get<double>(), page["inner"].get<double>() + 1) << page;
}

TEST(Desktop, OnANetbookScreenTheSetupWindowAndItsWelcomeFit) {
  PrivateScreen screen(1024, 600);
  screen.reserve_top(32);
  AppUnderTest app;
  app.environment["DISPLAY"] = screen.name();
  app.start();
  ASSERT_TRUE(eventually([&] { return app.window("setup")["visible"] == true; }));
  ASSERT_TRUE(app.page_ready("setup"));

  const auto xid = app.window("setup")["xid"].get<unsigned long>();
  std::vector<int> frame;
  EXPECT_TRUE(eventually([&] {
    frame = screen.frame_of(xid);
    return frame.size() == 4 && frame[1] >= 32 && frame[1] + frame[3] <= 600 && frame[3] > 500;
  })) << ::testing::PrintToString(frame);

  // The window is lower than the guide's 640 points.
  EXPECT_TRUE(eventually([&] { return app.eval("setup", "return innerHeight").get<int>() < 640; }));
  // The guide shows its first screen once the keyring has told the page what setup still needs.
  ASSERT_TRUE(eventually([&] {
    return app.eval("setup", "return document.querySelector('.screen.current') !== null") == true;
  }));
  // The welcome fits it as it is: its foot lies inside the window, and the page itself is no
  // taller (a screen that does not fit scrolls inside it, setup_small_window_test.cpp).
  const Json page = app.eval("setup", R"(
    const screen = document.querySelector('.screen.current');
    const shown = [...screen.querySelectorAll('*')].filter((e) => e.getClientRects().length > 0);
    const last = shown.reduce((a, b) => (b.getBoundingClientRect().bottom > a.getBoundingClientRect().bottom ? b : a));
    return {inner: innerHeight, bottom: last.getBoundingClientRect().bottom,
            page: document.scrollingElement.scrollHeight, screen: screen.scrollHeight};)");
  EXPECT_LE(page["bottom"].get<double>(), page["inner"].get<double>() + 1) << page;
  EXPECT_LE(page["page"].get<double>(), page["inner"].get<double>()) << page;
  EXPECT_LE(page["screen"].get<double>(), page["inner"].get<double>()) << page;
}

TEST(Desktop, WithoutACompositorOnlyTheWidgetsPillShows) {
  XDisplay x;
  x.paint_desktop(0x3a6ea5);
  AppUnderTest app;
  write_file(app.config_dir() / "settings.json", kSetupDone);
  app.start();
  ASSERT_TRUE(app.page_ready("widget"));
  ASSERT_TRUE(eventually([&] { return app.window("settings")["visible"] == true; }));
  // The page is told the screen shows no transparency.
  EXPECT_EQ(app.eval("widget", "return document.documentElement.hasAttribute('data-shaped')"), true);

  // Where the widget will show (at the bottom of the screen, in its middle), the desktop before.
  const int left = 1920 / 2 - 150;
  const int top = 1080 - 110;  // below the settings window
  const auto before = x.pixels(left, top, 300, 110);
  ASSERT_EQ(std::count(before.begin(), before.end(), 0x3a6ea5u), 300 * 110);

  // The shortcut shows it; without a key it says "Sign in to dictate" for a while.
  ASSERT_EQ(std::system("xdotool key shift+alt+space"), 0);
  ASSERT_TRUE(eventually([&] {
    return app.eval("widget", "return document.getElementById('result-label').textContent") == "Sign in to dictate";
  }));
  std::this_thread::sleep_for(600ms);  // the result laid out, the window fitted and painted
  const Json widget = app.window("widget");
  const int wx = widget["x"], wy = widget["y"], ww = widget["width"], wh = widget["height"];
  ASSERT_TRUE(wx >= left && wy >= top && wx + ww <= left + 300 && wy + wh <= top + 110) << widget;
  const bool at_top = app.eval("widget", "return document.documentElement.dataset.anchor") == "top";
  const auto after = x.pixels(left, top, 300, 110);

  // The pill, as the page lays it out: 16 points in from the sides, 44 high, 14 from the top
  // (18 when anchored at the top). A pixel more around it is left for its anti-aliased edge.
  const int pill_left = wx + 16, pill_right = wx + ww - 16;
  const int pill_top = wy + (at_top ? 18 : 14), pill_bottom = pill_top + 44;
  const auto near_pill = [&](int px, int py) {
    const double r = 22;
    const double cx = std::clamp<double>(px + 0.5, pill_left + r, pill_right - r);
    const double cy = pill_top + r;
    return std::hypot(px + 0.5 - cx, py + 0.5 - cy) <= r + 1.5;
  };
  const auto well_inside = [&](int px, int py) {
    const double r = 22;
    const double cx = std::clamp<double>(px + 0.5, pill_left + r, pill_right - r);
    return std::hypot(px + 0.5 - cx, py + 0.5 - (pill_top + r)) <= r - 1.5;
  };
  int changed_outside = 0;
  int black_inside = 0;
  int inside = 0;
  for (int py = top; py < top + 110; ++py) {
    for (int px = left; px < left + 300; ++px) {
      const std::size_t i = static_cast<std::size_t>((py - top) * 300 + (px - left));
      if (!near_pill(px, py)) changed_outside += before[i] != after[i] ? 1 : 0;
      if (well_inside(px, py)) {
        ++inside;
        black_inside += after[i] == 0 ? 1 : 0;
      }
    }
  }
  EXPECT_EQ(changed_outside, 0) << "pixels around the pill are not the desktop's";
  // The whole pill shows: no part of it is cut off or left undrawn (black, on this screen).
  EXPECT_GT(inside, (pill_right - pill_left - 4) * (pill_bottom - pill_top - 4) * 3 / 4);
  EXPECT_EQ(black_inside, 0) << "parts of the pill are not drawn";
}

TEST(Desktop, WithoutAMicrophoneTheWidgetSaysSoAndNothingReachesTheService) {
  auto started = dev::DevService::start();
  ASSERT_TRUE(started.has_value()) << started.error();
  auto service = std::move(*started);
  AppUnderTest app;
  write_file(app.home() / "service-ca.pem", service->pki().ca_cert_pem);
  app.environment["TERVO_TEST_API_BASE"] = service->api_base();
  app.environment["SSL_CERT_FILE"] = (app.home() / "service-ca.pem").string();
  const auto stored = run_shell(
      "printf '%s' 'tvk_desktop_test' | secret-tool store --label='Tervo Dictation dev key' "
      "service io.tervo.dictation username dev-api-key");
  ASSERT_EQ(stored.status, 0) << stored.out;

  // The desktop's sound settings: a program that notes that it was started.
  const fs::path data = std::getenv("XDG_DATA_HOME");
  const fs::path record = app.home() / "sound-settings.txt";
  write_file(data / "sound-settings", "#!/bin/sh\necho started >> '" + record.string() + "'\n");
  fs::permissions(data / "sound-settings", fs::perms::owner_all);
  write_file(data / "applications/pavucontrol.desktop",
             "[Desktop Entry]\nType=Application\nName=Volume Control\nExec=" + (data / "sound-settings").string() +
                 "\n");

  // The sound server keeps only its output's monitor, which is no microphone.
  ASSERT_EQ(run_shell("pactl unload-module module-remap-source").status, 0);

  write_file(app.config_dir() / "settings.json", kSetupDone);
  app.start();
  ASSERT_TRUE(app.page_ready("widget"));
  ASSERT_EQ(std::system("xdotool key shift+alt+space"), 0);
  ASSERT_TRUE(eventually([&] {
    return app.eval("widget", "return document.getElementById('result-label').textContent") == "No microphone";
  }));
  const Json chip = app.eval("widget", R"(
    const chip = document.getElementById('action');
    return {hidden: chip.hidden, text: chip.textContent};)");
  EXPECT_EQ(chip, (Json{{"hidden", false}, {"text", "Sound settings"}}));
  app.eval("widget", "document.getElementById('action').click(); return 1");
  EXPECT_TRUE(eventually([&] { return read_file(record) == "started\n"; }));

  EXPECT_TRUE(log_has(app, "capture failed: no_microphone"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(service->connections_accepted(), 0u);
  run_shell("secret-tool clear service io.tervo.dictation username dev-api-key");
}

}  // namespace
}  // namespace tervo::testing

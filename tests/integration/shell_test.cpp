// The real executable (its test build) in the private desktop session: start-up, the windows,
// second launches, closing, the tray, the page bridge and how the pages are served.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "app_under_test.h"
#include "processes.h"

namespace tervo::testing {
namespace {

constexpr const char* kSetupDone = R"({"setup_done":true})";

// The names of the process's children, as the kernel has them (at most 15 characters).
std::vector<std::string> child_processes(pid_t parent) {
  std::vector<std::string> names;
  for (const auto& child : child_processes_of(parent)) names.push_back(child.name);
  return names;
}

// Kept as an artefact for people to look at, never compared.
void screenshot(unsigned long window, const std::string& name) {
  const fs::path folder = fs::path(TERVO_SOURCE_DIR) / "test-artifacts" / "shell";
  fs::create_directories(folder);
  const std::string command =
      "import -silent -frame -window " + std::to_string(window) + " '" + (folder / name).string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// Two animation frames after load, so the page has been drawn, and then the window shows it
// and holds still.
void wait_painted(AppUnderTest& app, const std::string& label) {
  app.eval(label, "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true");
  XDisplay x;
  EXPECT_TRUE(x.painted(app.window(label)["xid"].get<unsigned long>())) << label << " never showed its page";
}

// What a later launch that handed itself over to the running copy says, its only output.
std::string handed_over(const AppUnderTest& app) {
  return "tervo-dictation: Tervo Dictation is already running (process " + std::to_string(app.pid()) +
         ") and took this launch.\n";
}

std::string rejection_of(AppUnderTest& app, const std::string& label, const std::string& call) {
  return app.eval(label, "try { await " + call + "; return 'resolved'; } catch (e) { return e; }").get<std::string>();
}

TEST(Shell, FirstLaunchShowsTheSetupWindowTheTrayAndLogsTheLaunch) {
  AppUnderTest app;
  app.start();
  ASSERT_TRUE(eventually([&] { return app.window("setup")["visible"] == true; }));
  for (const char* label : {"setup", "settings", "widget"}) ASSERT_TRUE(app.page_ready(label)) << label;

  Json state = app.state();
  EXPECT_EQ(state["windows"]["settings"]["visible"], false);
  EXPECT_EQ(state["windows"]["widget"]["visible"], false);
  EXPECT_EQ(state["policy"], "regular");
  EXPECT_EQ(state["launch_links"], Json::array());
  // Sizes in logical points, as the configuration gives them; the hidden widget is already
  // fitted to its pill (176 x 76 with the stack's padding), never shown at the 80 x 70 it is
  // made with.
  EXPECT_EQ(state["windows"]["setup"]["width"], 480);
  EXPECT_EQ(state["windows"]["setup"]["height"], 640);
  EXPECT_TRUE(eventually([&] {
    const Json widget = app.window("widget");
    return widget["width"] == 176 && widget["height"] == 76;
  })) << app.window("widget");

  const Json tray = state["tray"];
  EXPECT_EQ(tray["title"], "Tervo Dictation");
  const Json expected_menu = Json::parse(R"([
    {"id":"settings","text":"Settings\u2026","enabled":true},
    {"id":"update","text":"Check for Updates\u2026","enabled":true},
    {"id":"","text":"","enabled":true},
    {"id":"quit","text":"Quit Tervo Dictation","enabled":true}])");
  EXPECT_EQ(tray["entries"], expected_menu);
  // The tray image lives in a private folder of the session's runtime directory.
  const fs::path folder = tray["icon_directory"].get<std::string>();
  EXPECT_EQ(folder, fs::path(std::getenv("XDG_RUNTIME_DIR")) / "io.tervo.dictation");
  EXPECT_EQ(tray["icon_name"], "io_tervo_dictation_main-symbolic");
  EXPECT_EQ(read_file(folder / "io_tervo_dictation_main.png"),
            read_file(fs::path(TERVO_SOURCE_DIR) / "icons/tray-template.png"));
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

  const std::string log = read_file(app.log_file());
  EXPECT_NE(log.find(" launch 0.2.2; typing allowed true\n"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(app.config_dir() / "settings.json"));

  // The three pages share one web process.
  const auto children = child_processes(app.pid());
  EXPECT_EQ(std::count(children.begin(), children.end(), "WebKitWebProces"), 1) << ::testing::PrintToString(children);

  wait_painted(app, "setup");
  screenshot(app.window("setup")["xid"].get<unsigned long>(), "setup.png");
}

TEST(Shell, ShowsTheSettingsWindowWhenSetupIsDone) {
  AppUnderTest app;
  write_file(app.config_dir() / "settings.json", kSetupDone);
  app.start();
  ASSERT_TRUE(eventually([&] { return app.window("settings")["visible"] == true; }));
  EXPECT_EQ(app.window("setup")["visible"], false);
  EXPECT_EQ(app.window("settings")["width"], 480);
  EXPECT_EQ(app.window("settings")["height"], 780);
  ASSERT_TRUE(app.page_ready("settings"));
  wait_painted(app, "settings");
  screenshot(app.window("settings")["xid"].get<unsigned long>(), "settings.png");
}

TEST(Shell, ClosingSetupHidesItAndASecondLaunchBringsItBack) {
  AppUnderTest app;
  app.start();
  ASSERT_TRUE(eventually([&] { return app.window("setup")["visible"] == true; }));
  ASSERT_TRUE(app.page_ready("setup"));
  XDisplay x;
  const auto setup = app.window("setup")["xid"].get<unsigned long>();

  x.request_close(setup);
  ASSERT_TRUE(eventually([&] { return app.window("setup")["visible"] == false; }));
  // Hidden, not destroyed; the application keeps running without a Dock icon.
  Json state = app.state();
  EXPECT_EQ(state["windows"]["setup"]["closed"], false);
  EXPECT_EQ(state["policy"], "accessory");
  EXPECT_TRUE(app.keeps_running("setup"));

  // A second launch without links is the reopen: it ends at once, saying so, and the first
  // instance shows its window again, in front.
  EXPECT_EQ(app.launch_again(), 0);
  EXPECT_EQ(read_file(app.home() / "again.log"), handed_over(app));
  EXPECT_TRUE(eventually([&] { return app.window("setup")["visible"] == true; }));
  EXPECT_EQ(app.state()["policy"], "regular");
  EXPECT_TRUE(eventually([&] { return x.active_window() == setup; })) << x.active_window();
}

TEST(Shell, ASecondLaunchHandsItsLinksToTheFirstInstanceInOrder) {
  AppUnderTest app;
  // Query strings keep their exact text: nothing is decoded on the way.
  const std::string first = "tervo-dictation://signed-in?code=a%2Bb%3D&state=s1";
  const std::string second = "tervo-dictation://signed-in?code=c&state=s2";
  const std::string third = "tervo-dictation://signed-in?code=%E2%80%A6+x&state=s3";
  app.start({first});
  ASSERT_TRUE(eventually([&] { return app.window("setup")["visible"] == true; }));
  EXPECT_EQ(app.state()["launch_links"], Json::array({first}));
  EXPECT_EQ(app.state()["links"], Json::array());

  XDisplay x;
  x.request_close(app.window("setup")["xid"].get<unsigned long>());
  ASSERT_TRUE(eventually([&] { return app.window("setup")["visible"] == false; }));

  // The scheme arrives in lower case, however it was written.
  EXPECT_EQ(app.launch_again({second, "Tervo-DICTATION" + third.substr(15)}), 0);
  EXPECT_EQ(read_file(app.home() / "again.log"), handed_over(app));
  EXPECT_TRUE(eventually([&] { return app.state()["links"] == Json::array({second, third}); })) << app.state()["links"];
  // A launch with links is not a reopen.
  EXPECT_EQ(app.window("setup")["visible"], false);
  EXPECT_EQ(app.state()["launch_links"], Json::array({first}));
}

TEST(Shell, TheTrayOpensSettingsAndQuitsWithStatusZero) {
  AppUnderTest app;
  app.start();
  ASSERT_TRUE(eventually([&] { return app.window("setup")["visible"] == true; }));

  // Items change from any thread; a disabled item cannot be chosen.
  EXPECT_EQ(
      app.control(Json{{"op", "menu_item"}, {"id", "update"}, {"text", "Checking\u2026"}, {"enabled", false}})["ok"],
      true);
  EXPECT_EQ(app.state()["tray"]["entries"][1],
            Json::parse(R"({"id":"update","text":"Checking\u2026","enabled":false})"));
  EXPECT_EQ(app.control(Json{{"op", "tray"}, {"item", "update"}})["chosen"], false);

  EXPECT_EQ(app.control(Json{{"op", "tray"}, {"item", "settings"}})["chosen"], true);
  EXPECT_TRUE(eventually([&] { return app.window("settings")["visible"] == true; }));
  EXPECT_EQ(app.control(Json{{"op", "tray"}, {"item", "quit"}})["chosen"], true);
  EXPECT_EQ(app.wait_exit(), 0);
}

TEST(Shell, PagesReachTheProgramsCommandsAndOnlyTheGrantedShellCommands) {
  AppUnderTest app;
  app.start();
  ASSERT_TRUE(app.page_ready("setup"));

  // The program's commands go to the dispatcher; unknown names get the shell's error.
  EXPECT_EQ(app.eval("setup", "return await __TERVO_IPC__.invoke('get_settings')")["setup_done"], false);
  EXPECT_EQ(rejection_of(app, "setup", "__TERVO_IPC__.invoke('get_Settings', {})"), "command get_Settings not found");
  EXPECT_EQ(rejection_of(app, "setup", "__TERVO_IPC__.invoke('update_settings', {})"),
            "command update_settings missing required key patch");

  // Granted shell commands work; others are refused, whether the rules leave them out or
  // this shell does not offer them.
  EXPECT_EQ(app.eval("setup", "return await __TERVO_IPC__.shell('app.version')"), "0.2.2");
  EXPECT_EQ(app.eval("setup", "return await __TERVO_IPC__.shell('app.name')"), "Tervo Dictation");
  EXPECT_EQ(app.eval("setup", "return await __TERVO_IPC__.shell('windows.is_visible')"), true);
  EXPECT_EQ(rejection_of(app, "setup", "__TERVO_IPC__.shell('updater.check')"),
            "shell command updater.check is not allowed for window setup");
  EXPECT_EQ(rejection_of(app, "setup", "__TERVO_IPC__.shell('global_shortcut.register', {shortcut: 'F5'})"),
            "shell command global_shortcut.register is not allowed for window setup");
  EXPECT_EQ(rejection_of(app, "setup", "__TERVO_IPC__.shell('windows.set_position', {x: 0, y: 0})"),
            "shell command windows.set_position is not allowed for window setup");
  EXPECT_EQ(rejection_of(app, "setup", "__TERVO_IPC__.shell('windows.toggle_maximize')"),
            "the window cannot be maximised");
  // Granted but not offered (docs/architecture.md lists them): one of each group.
  for (const char* command : {"windows.activity_name", "windows.scene_identifier", "app.bundle_type",
                              "images.new", "menus.new", "paths.join", "resources.close", "tray.new",
                              "webviews.list"}) {
    EXPECT_EQ(rejection_of(app, "setup", fmt::format("__TERVO_IPC__.shell('{}')", command)),
              fmt::format("shell command {} is not available", command))
        << command;
  }

  // The window group's queries of the screen, in physical pixels; openbox keeps no panel.
  const Json origin = {{"x", 0}, {"y", 0}};
  const Json full_hd = {{"width", 1920}, {"height", 1080}};
  const Json screen = {{"position", origin},
                       {"size", full_hd},
                       {"work_area", {{"position", origin}, {"size", full_hd}}},
                       {"scale_factor", 1.0}};
  EXPECT_EQ(app.eval("setup", R"(
    const shell = __TERVO_IPC__.shell;
    return [await shell('windows.list'), await shell('windows.available_monitors'),
            await shell('windows.primary_monitor'), await shell('windows.current_monitor'),
            await shell('windows.monitor_from_point', {x: 100, y: 1079.5}),
            await shell('windows.monitor_from_point', {x: 100, y: 1080}),
            await shell('windows.is_enabled'), await shell('windows.is_fullscreen')];)"),
            Json::array({Json::array({"widget", "settings", "setup"}), Json::array({screen}), screen, screen, screen,
                         nullptr, true, false}));
  const Json cursor = app.eval("setup", "return await __TERVO_IPC__.shell('windows.cursor_position')");
  EXPECT_TRUE(cursor["x"].is_number() && cursor["y"].is_number()) << cursor;
  EXPECT_EQ(rejection_of(app, "setup", "__TERVO_IPC__.shell('windows.monitor_from_point', {x: '1', y: 2})"),
            "invalid args `x` for shell command `windows.monitor_from_point`: expected a number");
  // The page's own scripts have no message handler to post to: only the bridge's world has.
  EXPECT_EQ(app.eval("setup", "return typeof window.webkit?.messageHandlers?.tervo"), "undefined");
}

TEST(Shell, EventsReachTheListeningPagesOfALabel) {
  AppUnderTest app;
  app.start();
  ASSERT_TRUE(app.page_ready("setup"));
  ASSERT_TRUE(app.page_ready("widget"));
  app.eval("setup", "window.got = []; window.stop = await __TERVO_IPC__.listen('news', p => got.push(p)); return 1");
  app.eval("widget", "window.got = []; await __TERVO_IPC__.listen('news', p => got.push(p)); return 1");

  // From a thread other than the main one, with a payload full of characters that matter to
  // JavaScript; and with the null payload.
  const Json payload = {{"text", "a \"quoted\" \u2028 line\n</script>"}, {"n", 1.5}};
  EXPECT_EQ(app.control(Json{{"op", "emit"}, {"window", "setup"}, {"event", "news"}, {"payload", payload}})["ok"],
            true);
  EXPECT_EQ(app.control(Json{{"op", "emit"}, {"window", "setup"}, {"event", "news"}, {"payload", nullptr}})["ok"],
            true);
  EXPECT_TRUE(eventually([&] {
    return app.eval("setup", "return got") == Json::array({payload, nullptr});
  })) << app.eval("setup", "return got");
  EXPECT_EQ(app.eval("widget", "return got"), Json::array());

  // Pages emit to every window; a listener that stopped hears nothing more. A page gets its
  // events in the order they were sent, so once the setup page has heard the event emitted
  // next, the one it stopped listening to would have come.
  app.eval("setup", "await stop(); window.later = []; await __TERVO_IPC__.listen('later', p => later.push(p)); return 1");
  app.eval("widget", R"(const shell = __TERVO_IPC__.shell;
    await shell('events.emit', {event: 'news', payload: [1]});
    await shell('events.emit', {event: 'later', payload: 2});
    return 1)");
  EXPECT_TRUE(eventually([&] { return app.eval("widget", "return got") == Json::array({Json::array({1})}); }));
  ASSERT_TRUE(eventually([&] { return app.eval("setup", "return later") == Json::array({2}); }));
  EXPECT_EQ(app.eval("setup", "return got").size(), 2u) << app.eval("setup", "return got");
}

TEST(Shell, PagesAreServedWithThePolicy) {
  AppUnderTest app;
  app.start();
  ASSERT_TRUE(app.page_ready("setup"));

  // An inline script is blocked; inline style and data-URL images work.
  const Json inline_checks = app.eval("setup", R"(
    window.inlineRan = false;
    const script = document.createElement('script');
    script.textContent = 'window.inlineRan = true';
    document.body.appendChild(script);
    const styled = document.createElement('div');
    styled.setAttribute('style', 'color: rgb(1, 2, 3)');
    document.body.appendChild(styled);
    const image = new Image();
    const loaded = new Promise((resolve) => { image.onload = () => resolve(true); image.onerror = () => resolve(false); });
    image.src = 'data:image/gif;base64,R0lGODlhAQABAAAAACw=';
    return [window.inlineRan, getComputedStyle(styled).color, await loaded];)");
  EXPECT_EQ(inline_checks, Json::array({false, "rgb(1, 2, 3)", true}));

  // Nothing for "/" or "/index.html"; the pages and their modules with their types and the
  // policy header.
  const Json served = app.eval("setup", R"(
    const get = async (path) => { const r = await fetch(path); return [r.status, r.headers.get('content-type'),
                                                                       r.headers.get('content-security-policy')]; };
    const module = document.querySelector('script[type=module]').getAttribute('src');
    return [await get('/'), await get('/index.html'), await get('/widget.html'), await get(module)];)");
  const std::string policy =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:; "
      "connect-src tervo://localhost";
  EXPECT_EQ(served[0][0], 404);
  EXPECT_EQ(served[1][0], 404);
  EXPECT_EQ(served[2], Json::array({200, "text/html", policy}));
  EXPECT_EQ(served[3], Json::array({200, "text/javascript", policy}));

  // The network is out of reach, and the page cannot navigate away. Nothing shows that the
  // shell has refused the navigation: the refusal leaves no trace the page or the control
  // socket can see, and WebKit asks about it after messages the page sends later (a round trip
  // after it came back first about half the time). An accepted navigation shows in the
  // window's address within a few tens of milliseconds, so it gets two seconds to show.
  EXPECT_EQ(app.eval("setup",
                     "try { await fetch('https://example.com/'); return 'fetched'; } catch (e) { return 'refused'; }"),
            "refused");
  app.eval("setup", "location.href = 'https://example.com/'; return 1");
  EXPECT_FALSE(eventually([&] { return app.window("setup")["uri"] != "tervo://localhost/setup.html"; }, 2s));
  EXPECT_EQ(app.window("setup")["uri"], "tervo://localhost/setup.html");
  EXPECT_EQ(app.eval("setup", "return location.href"), "tervo://localhost/setup.html");
}

TEST(Shell, LinksAndWindowsThePagesOpenGoToTheBrowser) {
  AppUnderTest app;
  // The session's "browser": a handler of https addresses that notes each address it gets.
  const fs::path data = std::getenv("XDG_DATA_HOME");
  const fs::path record = app.home() / "opened.txt";
  write_file(data / "record-url", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\n");
  fs::permissions(data / "record-url", fs::perms::owner_all);
  write_file(data / "applications/record-url.desktop",
             "[Desktop Entry]\nType=Application\nName=Record URL\nExec=" + (data / "record-url").string() +
                 " %u\nMimeType=x-scheme-handler/https;\n");
  write_file(app.home() / ".config/mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=record-url.desktop\n");

  app.start();
  ASSERT_TRUE(app.page_ready("setup"));
  app.eval("setup", R"(
    const link = document.createElement('a');
    link.href = 'https://example.test/followed?a=1&b=2';
    document.body.appendChild(link);
    link.click();
    return 1;)");
  EXPECT_TRUE(eventually([&] { return read_file(record) == "https://example.test/followed?a=1&b=2\n"; }))
      << read_file(record);
  // Pages may open windows only from a user's action, so a real click does it.
  app.eval("setup", R"(
    const cover = document.createElement('div');
    cover.style.cssText = 'position: fixed; inset: 0; z-index: 99';
    cover.addEventListener('click', () => window.open('https://example.test/opened'));
    document.body.appendChild(cover);
    return 1;)");
  const Json setup = app.window("setup");
  const std::string centre =
      std::to_string(setup["x"].get<int>() + 240) + " " + std::to_string(setup["y"].get<int>() + 400);
  ASSERT_EQ(std::system(("xdotool mousemove " + centre + " click 1").c_str()), 0);
  EXPECT_TRUE(eventually([&] {
    return read_file(record) == "https://example.test/followed?a=1&b=2\nhttps://example.test/opened\n";
  })) << read_file(record);
  // Neither left the page, and no window was made for them.
  EXPECT_EQ(app.window("setup")["uri"], "tervo://localhost/setup.html");
  EXPECT_EQ(app.state()["windows"].size(), 3u);
}

TEST(Shell, TheWidgetStaysOnTopOnEveryWorkspaceAndNeverTakesFocus) {
  AppUnderTest app;
  app.start();
  ASSERT_TRUE(eventually([&] { return app.window("setup")["visible"] == true; }));
  XDisplay x;
  const auto setup = app.window("setup")["xid"].get<unsigned long>();
  ASSERT_TRUE(eventually([&] { return x.active_window() == setup; }));
  // The page fits its window while hidden, once it has loaded.
  ASSERT_TRUE(app.page_ready("widget"));
  ASSERT_TRUE(eventually([&] { return app.window("widget")["width"] == 176; })) << app.window("widget");

  EXPECT_EQ(app.control(Json{{"op", "show"}, {"window", "widget"}})["ok"], true);
  ASSERT_TRUE(eventually([&] { return app.window("widget")["visible"] == true; }));
  const auto widget = app.window("widget")["xid"].get<unsigned long>();
  ASSERT_TRUE(eventually([&] {
    const auto state = x.wm_state(widget);
    auto has = [&](const char* name) { return std::find(state.begin(), state.end(), name) != state.end(); };
    return has("_NET_WM_STATE_ABOVE") && has("_NET_WM_STATE_SKIP_TASKBAR") && has("_NET_WM_STATE_SKIP_PAGER");
  })) << ::testing::PrintToString(x.wm_state(widget));
  // On every workspace: openbox says so with the desktop number "all" rather than a state.
  EXPECT_EQ(x.desktop(widget), 0xFFFFFFFFul);
  EXPECT_EQ(x.accepts_input(widget), false);
  // Once the window manager has mapped the widget and handled what the application asked with
  // it, the focus is wherever the widget's showing put it.
  ASSERT_TRUE(eventually([&] { return x.viewable(widget); }));
  ASSERT_TRUE(x.window_manager_caught_up());
  EXPECT_EQ(x.active_window(), setup);
  // Shown at the size its page fitted it to while hidden.
  EXPECT_EQ(app.window("widget")["width"], 176);
  EXPECT_EQ(app.window("widget")["height"], 76);

  // Closing it only hides it: the widget's page lives as long as the application.
  x.request_close(widget);
  EXPECT_TRUE(eventually([&] { return app.window("widget")["visible"] == false; }));
  EXPECT_EQ(app.window("widget")["closed"], false);
  EXPECT_TRUE(app.keeps_running("widget"));
  EXPECT_EQ(app.window("setup")["visible"], true);
}

TEST(Shell, WindowsAnswerAndObeyOtherThreadsAndReportMovesToListeningPages) {
  AppUnderTest app;
  app.start();
  ASSERT_TRUE(app.page_ready("widget"));
  EXPECT_EQ(app.control(Json{{"op", "show"}, {"window", "widget"}})["ok"], true);
  ASSERT_TRUE(eventually([&] { return app.window("widget")["visible"] == true; }));
  app.eval("widget", "window.moves = []; await __TERVO_IPC__.listen('window:moved', p => moves.push(p)); return 1");

  EXPECT_EQ(app.control(Json{{"op", "move"}, {"window", "widget"}, {"x", 300}, {"y", 400}})["ok"], true);
  EXPECT_TRUE(eventually([&] {
    return app.eval("widget", "return moves.at(-1) ?? null") == Json{{"x", 300}, {"y", 400}};
  })) << app.eval("widget", "return moves");
  // The widget shrinks below its configured size when asked to.
  EXPECT_EQ(app.control(Json{{"op", "resize"}, {"window", "widget"}, {"width", 60}, {"height", 40}})["ok"], true);
  EXPECT_TRUE(eventually([&] { return app.window("widget")["width"] == 60 && app.window("widget")["height"] == 40; }))
      << app.window("widget");

  const Json answers = app.control(Json{{"op", "from_thread"}, {"window", "widget"}});
  ASSERT_FALSE(answers.contains("error")) << answers;
  EXPECT_EQ(answers["visible"], true);
  EXPECT_EQ(answers["minimized"], false);
  EXPECT_EQ(answers["scale"], 1.0);
  EXPECT_EQ(answers["outer_position"], (Json{{"x", 300}, {"y", 400}}));
  EXPECT_EQ(answers["outer_size"], (Json{{"width", 60}, {"height", 40}}));
  const Json screen = Json::parse(R"({"x":0,"y":0,"width":1920,"height":1080,"work_x":0,"work_y":0,
                                      "work_width":1920,"work_height":1080,"scale":1.0})");
  EXPECT_EQ(answers["current_monitor"], screen);
  EXPECT_EQ(answers["primary_monitor"], screen);
  EXPECT_EQ(answers["monitor_at_origin"], screen);
  EXPECT_EQ(answers["monitor_far_away"], nullptr);
  EXPECT_TRUE(answers["cursor"]["x"].is_number());
}

// The window manager, stopped for as long as the object lives: it handles no map, move or
// resize request meanwhile, as a busy one would for a moment.
class FrozenWindowManager {
 public:
  FrozenWindowManager() {
    // openbox names its process on the root window: "_OPENBOX_PID(CARDINAL) = 1234".
    const std::string answer = run_shell("xprop -root _OPENBOX_PID").out;
    const auto equals = answer.find('=');
    if (equals != std::string::npos) pid_ = static_cast<pid_t>(std::atol(answer.c_str() + equals + 1));
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  ~FrozenWindowManager() { resume(); }
  FrozenWindowManager(const FrozenWindowManager&) = delete;
  FrozenWindowManager& operator=(const FrozenWindowManager&) = delete;
  [[nodiscard]] bool frozen() const { return pid_ > 0; }
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The widget is placed, shown and fitted to its page in one go when a dictation starts; the X
// server applies each of those only once the window manager has handled it. A fit that read
// the server's stale geometry put the widget in the screen's top left corner.
TEST(Shell, AWindowAnswersTheGeometryItWasGivenBeforeTheWindowManagerHasAppliedIt) {
  AppUnderTest app;
  app.start();
  ASSERT_TRUE(app.page_ready("widget"));
  ASSERT_TRUE(eventually([&] { return app.window("widget")["width"] == 176; })) << app.window("widget");
  FrozenWindowManager window_manager;
  ASSERT_TRUE(window_manager.frozen());

  EXPECT_EQ(app.control(Json{{"op", "move"}, {"window", "widget"}, {"x", 300}, {"y", 400}})["ok"], true);
  EXPECT_EQ(app.control(Json{{"op", "show"}, {"window", "widget"}})["ok"], true);
  // As the widget page does when a dictation starts, and again for its result: each fit keeps
  // the horizontal centre and, in the upper half of the screen, the top edge.
  EXPECT_EQ(app.eval("widget", R"(const invoke = __TERVO_IPC__.invoke;
      return [await invoke('fit_widget', {width: 176, height: 76}),
              await invoke('fit_widget', {width: 187, height: 76})];)"),
            Json::array({"top", "top"}));
  // The hidden widget was already fitted to 176 px at load: the first fit keeps it where it is,
  // the second widens it by 11 px around its centre.
  const Json answers = app.control(Json{{"op", "from_thread"}, {"window", "widget"}});
  EXPECT_EQ(answers["outer_position"], (Json{{"x", 300 - 5}, {"y", 400}})) << answers;
  EXPECT_EQ(answers["outer_size"], (Json{{"width", 187}, {"height", 76}})) << answers;

  // Once the window manager gets to the requests, the window is where it was asked to be. The
  // application answers the requested geometry meanwhile, so only the X server tells when.
  window_manager.resume();
  const std::string xid = app.window("widget")["xid"].dump();
  std::string placed;
  EXPECT_TRUE(eventually([&] {
    placed = run_shell("xdotool getwindowgeometry " + xid).out;
    return placed.find("Position: 295,400") != std::string::npos && placed.find("Geometry: 187x76") != std::string::npos;
  })) << placed;
  const Json widget = app.window("widget");
  EXPECT_EQ(widget["x"], 295) << widget;
  EXPECT_EQ(widget["y"], 400) << widget;
  EXPECT_EQ(widget["width"], 187) << widget;
  EXPECT_EQ(widget["height"], 76) << widget;
}

TEST(Shell, APressThatStartsDraggingMovesTheWindowWithThePointer) {
  AppUnderTest app;
  app.start();
  ASSERT_TRUE(app.page_ready("setup"));
  // What the pages' drag regions do on a press of the primary button.
  app.eval("setup", R"(
    window.dragging = [];
    document.addEventListener('mousedown', () => {
      __TERVO_IPC__.shell('windows.start_dragging').then(() => dragging.push('ok'), (e) => dragging.push(e));
    });
    return 1;)");
  const Json before = app.window("setup");
  const int x = before["x"].get<int>() + 200;
  const int y = before["y"].get<int>() + 300;
  auto xdotool = [](const std::string& args) { ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args; };
  xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y));
  xdotool("mousedown 1");
  ASSERT_TRUE(eventually([&] { return app.eval("setup", "return dragging") == Json::array({"ok"}); }));
  // The window manager holds the pointer for the move once it has handled the request.
  XDisplay display;
  ASSERT_TRUE(display.window_manager_caught_up());
  // The window follows the pointer step by step.
  for (int step = 1; step <= 10; ++step) {
    xdotool("mousemove " + std::to_string(x + 10 * step) + " " + std::to_string(y + 5 * step));
    ASSERT_TRUE(eventually([&] {
      const Json now = app.window("setup");
      return now["x"] == before["x"].get<int>() + 10 * step && now["y"] == before["y"].get<int>() + 5 * step;
    })) << "step " << step << ": " << app.window("setup");
  }
  xdotool("mouseup 1");
  EXPECT_TRUE(eventually([&] {
    const Json after = app.window("setup");
    return after["x"] == before["x"].get<int>() + 100 && after["y"] == before["y"].get<int>() + 50;
  })) << app.window("setup");
}

TEST(Shell, StartsAloneWithoutASessionBus) {
  AppUnderTest app;
  app.environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (app.home() / "no-bus").string();
  app.start();
  EXPECT_TRUE(eventually([&] { return app.window("setup")["visible"] == true; }));
  EXPECT_TRUE(app.page_ready("setup"));
}

TEST(Shell, RestartRunsTheExecutableAgainInTheSameProcess) {
  AppUnderTest app;
  app.start();
  ASSERT_TRUE(app.page_ready("setup"));
  const auto pid = app.state()["pid"];
  app.control(Json{{"op", "restart"}});
  // The new image starts afresh, as the primary instance, and logs a second launch.
  EXPECT_TRUE(eventually([&] {
    const std::string log = read_file(app.log_file());
    size_t launches = 0;
    for (auto at = log.find(" launch "); at != std::string::npos; at = log.find(" launch ", at + 1)) ++launches;
    return launches == 2;
  }));
  ASSERT_TRUE(app.page_ready("setup"));
  EXPECT_EQ(app.state()["pid"], pid);
  EXPECT_EQ(app.window("setup")["visible"], true);
  EXPECT_EQ(app.launch_again(), 0);  // still the one instance
}

}  // namespace
}  // namespace tervo::testing

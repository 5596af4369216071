#pragma once

// The test build of the executable (tervo-dictation-test), started inside the private desktop
// session with a home directory of its own, and looked into through its control socket (see
// src/shell/gtk/test_control.h). Also the few X11 requests a test makes as the window
// manager's user would.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "files.h"
#include "support/tray_host.h"
#include "support/x_property.h"

extern char** environ;

namespace tervo::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The settings file of a user who has finished the setup, with the default shortcut.
inline std::string finished_setup_settings(const std::string& mode = "native") {
  return Json{{"mode", mode},
              {"placement", "bottom"},
              {"color", "sand"},
              {"position", nullptr},
              {"shortcut", "shift+alt+Space"},
              {"setup_done", true}}
      .dump(2);
}


class AppUnderTest {
 public:
  AppUnderTest() {
    if (std::getenv("TERVO_TEST_SESSION") == nullptr) {
      throw std::runtime_error("run inside scripts/desktop-session: no private desktop session");
    }
    home_ =
        fs::temp_directory_path() / ("tervo-home-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  ~AppUnderTest() {
    // A failed test shows what the application wrote, its diagnostic log included.
    if (::testing::Test::HasFailure()) {
      for (const fs::path& file : {home_ / "first.log", home_ / "again.log", log_file()}) {
        const std::string output = read_file(file);
        if (!output.empty())
          std::fprintf(stderr, "---- %s ----\n%s\n", file.filename().c_str(),
                       output.substr(output.size() > 8000 ? output.size() - 8000 : 0).c_str());
      }
    }
    if (pid_ > 0 && !exit_status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(home_);
  }
  AppUnderTest(const AppUnderTest&) = delete;
  AppUnderTest& operator=(const AppUnderTest&) = delete;

  [[nodiscard]] const fs::path& home() const { return home_; }
  [[nodiscard]] fs::path config_dir() const { return home_ / ".config/io.tervo.dictation"; }
  [[nodiscard]] fs::path log_file() const { return home_ / ".local/state/io.tervo.dictation/diag.log"; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Extra environment for every instance started from here on; an empty value unsets.
  std::map<std::string, std::string> environment;
  // The executable every instance is started from (a copy of it, for the update tests).
  fs::path program = fs::path(TERVO_BINARY_DIR) / "tervo-dictation-test";
  // Whether the desktop has a panel that shows tray icons when the first instance starts, as
  // most desktops have; the private session has none of its own.
  bool with_tray_host = true;
  [[nodiscard]] TrayHost* tray_host() const { return tray_host_.get(); }
  void remove_tray_host() { tray_host_.reset(); }
  void add_tray_host() {
    if (!tray_host_) tray_host_ = std::make_unique<TrayHost>();
  }

  // Starts the first instance and waits until its control socket answers.
  // A later start (after the first instance ended) is the user's next launch.
  void start(const std::vector<std::string>& args = {}) {
    exit_status_.reset();
    if (with_tray_host) add_tray_host();
    pid_ = spawn(args, home_ / "first.log");
    if (!eventually([&] { return try_control(Json{{"op", "state"}}).has_value(); }, 30s)) {
      throw std::runtime_error("the application did not start:\n" + read_file(home_ / "first.log"));
    }
  }

  // Another launch with the same environment; answers its exit status.
  int launch_again(const std::vector<std::string>& args = {}) {
    const pid_t pid = spawn(args, home_ / "again.log");
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The first instance's exit status, once it has ended within the time.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 20s) {
    eventually(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          }
          return exit_status_.has_value();
        },
        limit);
    return exit_status_;
  }

  Json control(const Json& request) {
    auto answer = try_control(request);
    if (!answer) throw std::runtime_error("no answer from the control socket");
    return *answer;
  }
  Json state() { return control(Json{{"op", "state"}}); }
  Json window(const std::string& label) { return state()["windows"][label]; }

  // Runs the script as the body of an async function in the window's page; its value, or a
  // thrown exception with the page's error.
  Json eval(const std::string& label, const std::string& script) {
    Json answer = control(Json{{"op", "eval"}, {"window", label}, {"script", script}});
    if (answer.contains("error")) throw std::runtime_error("script failed: " + answer["error"].get<std::string>());
    return answer["value"];
  }

  // Waits until the window's page has loaded with the bridge in place.
  // The page has loaded and subscribed to its events: the widget hears the shortcut's
  // "dictation-toggle" (an event for a page that does not listen yet is dropped).
  bool page_ready(const std::string& label) {
    return eventually([&] {
      try {
        if (eval(label, "return document.readyState === 'complete' && typeof window.__TERVO_IPC__ === 'object'") !=
            Json(true)) {
          return false;
        }
        if (label != "widget") return true;
        const Json listens = window(label)["listens"];
        return std::find(listens.begin(), listens.end(), Json("dictation-toggle")) != listens.end();
      } catch (const std::exception&) {
        return false;
      }
    });
  }

 private:
  static int& counter() {
    static int value = 0;
    return value;
  }

  pid_t spawn(const std::vector<std::string>& args, const fs::path& output) {
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text(*entry);
      const auto equals = text.find('=');
      if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
    }
    env["HOME"] = home_.string();
    env.erase("XDG_CONFIG_HOME");
    env.erase("XDG_STATE_HOME");
    env["TERVO_TEST_CONTROL"] = (home_ / "control.sock").string();
    // No test reaches the real update host: the check 10 s after launch goes to a closed
    // local port, unless the test serves updates itself.
    env["TERVO_TEST_UPDATE_ENDPOINT"] = "https://127.0.0.1:9/dictation/latest.json";
    // Only read by sanitizer builds; the same options as the test itself gets from CTest.
    env.try_emplace("LSAN_OPTIONS", "suppressions=" + std::string(TERVO_SOURCE_DIR) +
                                        "/tests/lsan.supp:fast_unwind_on_malloc=0:print_suppressions=0");
    for (const auto& [name, value] : environment) {
      if (value.empty()) {
        env.erase(name);
      } else {
        env[name] = value;
      }
    }
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);

    const std::string executable = program.string();
    std::vector<std::string> argv_text{executable};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + executable);
    return pid;
  }

  std::optional<Json> try_control(const Json& request) {
    const std::string path = (home_ / "control.sock").string();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    const std::string line = request.dump() + "\n";
    bool sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
    std::string reply;
    char buffer[4096];
    while (sent && (reply.empty() || reply.back() != '\n')) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    if (reply.empty() || reply.back() != '\n') return std::nullopt;
    return Json::parse(reply);
  }

  fs::path home_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  std::unique_ptr<TrayHost> tray_host_;
};

// The X display as the tests' own client: what the window manager reports, and a close
// request as the window manager's close button would send it.
class XDisplay {
 public:
  XDisplay() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) throw std::runtime_error("no X display");
    // Xlib's default handler would end the test on a request about a window that is gone.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XDisplay() { XCloseDisplay(display_); }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // Asks the window manager to close the window (_NET_CLOSE_WINDOW); it sends the client
  // WM_DELETE_WINDOW, which GTK turns into a close request.
  void request_close(unsigned long window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom("_NET_CLOSE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2;  // from a pager or task bar, as a user's request
    XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display_);
  }

  [[nodiscard]] unsigned long active_window() {
    auto values = property(DefaultRootWindow(display_), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return values.empty() ? 0 : values.front();
  }

  // The names of the atoms in the window's _NET_WM_STATE.
  [[nodiscard]] std::vector<std::string> wm_state(unsigned long window) {
    std::vector<std::string> names;
    for (unsigned long value : property(window, "_NET_WM_STATE", XA_ATOM)) {
      char* name = XGetAtomName(display_, value);
      names.emplace_back(name);
      XFree(name);
    }
    return names;
  }

  // _NET_WM_DESKTOP: the workspace the window is on, 0xFFFFFFFF for all of them.
  [[nodiscard]] std::optional<unsigned long> desktop(unsigned long window) {
    auto values = property(window, "_NET_WM_DESKTOP", XA_CARDINAL);
    if (values.empty()) return std::nullopt;
    return values.front() & 0xFFFFFFFFul;
  }

  // Gives the desktop a plain colour (0xRRGGBB on the session's 24-bit screen), as a wallpaper
  // would: the server's own background is black, like a transparent pixel on a screen without
  // compositing.
  void paint_desktop(unsigned long colour) {
    const ::Window root = DefaultRootWindow(display_);
    XSetWindowBackground(display_, root, colour);
    XClearWindow(display_, root);
    XSync(display_, False);
  }

  // The screen's pixels in the rectangle, row by row, as 0xRRGGBB.
  [[nodiscard]] std::vector<std::uint32_t> pixels(int x, int y, int width, int height) {
    std::vector<std::uint32_t> values;
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) return values;
    for (int row = 0; row < height; ++row) {
      for (int column = 0; column < width; ++column) {
        values.push_back(static_cast<std::uint32_t>(XGetPixel(image, column, row) & 0xFFFFFF));
      }
    }
    XDestroyImage(image);
    return values;
  }

  // The window's own size (its content, without the window manager's frame).
  [[nodiscard]] std::pair<int, int> size_of(unsigned long window) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window, &attributes)) return {0, 0};
    return {attributes.width, attributes.height};
  }

  // WM_HINTS' input field: whether the window accepts keyboard input.
  [[nodiscard]] std::optional<bool> accepts_input(unsigned long window) {
    XWMHints* hints = XGetWMHints(display_, window);
    if (hints == nullptr) return std::nullopt;
    std::optional<bool> input;
    if (hints->flags & InputHint) input = hints->input != 0;
    XFree(hints);
    return input;
  }

 private:
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  std::vector<unsigned long> property(unsigned long window, const char* property_name, Atom type) {
    return window_property(display_, window, property_name, type);
  }

  Display* display_;
};

}  // namespace tervo::testing

#pragma once

// A screen of a size of the test's choosing: an X server of its own with openbox, beside the
// private session's, for the cases that need another screen than the session's 1920 x 1080.
// A panel can reserve an edge of it, as a desktop's bar does. Everything is stopped by process
// id when the screen goes.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "x_property.h"

extern char** environ;

namespace tervo::testing {

class PrivateScreen {
 public:
  PrivateScreen(int width, int height) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("no pipe");
    const std::string size = std::to_string(width) + "x" + std::to_string(height) + "x24";
    xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0", size, "-nolisten", "tcp",
                   "-noreset"},
                  environ, pipe_fds[0]);
    ::close(pipe_fds[1]);
    std::string number;
    pollfd ready{pipe_fds[0], POLLIN, 0};
    while (::poll(&ready, 1, 10'000) > 0) {
      char c = 0;
      if (::read(pipe_fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(pipe_fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    name_ = ":" + number;

    display_ = XOpenDisplay(name_.c_str());
    if (display_ == nullptr) throw std::runtime_error("cannot open " + name_);
    std::vector<std::string> env_text{"DISPLAY=" + name_};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::string_view(*entry).starts_with("DISPLAY=")) continue;
      env_text.emplace_back(*entry);
    }
    std::vector<char*> env;
    for (auto& text : env_text) env.push_back(text.data());
    env.push_back(nullptr);
    openbox_ = spawn({"openbox", "--sm-disable", "--config-file", "/dev/null"}, env.data(), -1);
    // Ready once it has taken the screen: it names itself on the root window.
    if (!wait_for([&] { return !cardinals(DefaultRootWindow(display_), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty(); })) {
      throw std::runtime_error("openbox did not start on " + name_);
    }
  }
  ~PrivateScreen() {
    if (display_ != nullptr) XCloseDisplay(display_);
    for (pid_t pid : {openbox_, xvfb_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  PrivateScreen(const PrivateScreen&) = delete;
  PrivateScreen& operator=(const PrivateScreen&) = delete;

  // The value for DISPLAY.
  [[nodiscard]] const std::string& name() const { return name_; }

  // A panel along the top edge that reserves `height` pixels; answers once the window manager
  // has taken it out of the work area.
  void reserve_top(int height) {
    const int width = DisplayWidth(display_, DefaultScreen(display_));
    const ::Window panel = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, width, height, 0, 0, 0);
    const Atom dock = atom("_NET_WM_WINDOW_TYPE_DOCK");
    XChangeProperty(display_, panel, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&dock), 1);
    const long strut[12] = {0, 0, height, 0, 0, 0, 0, 0, 0, width - 1, 0, 0};
    XChangeProperty(display_, panel, atom("_NET_WM_STRUT_PARTIAL"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(strut), 12);
    // Where it asks to be, as a panel does: without the hint the window manager places it where
    // it finds room, over the windows below the edge.
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.width = width;
    hints.height = height;
    XSetWMNormalHints(display_, panel, &hints);
    XMapWindow(display_, panel);
    XFlush(display_);
    if (!wait_for([&] {
          const auto area = work_area();
          return area.size() == 4 && area[1] == static_cast<unsigned long>(height) && frame_of(panel).size() == 4 &&
                 frame_of(panel)[1] == 0;
        })) {
      throw std::runtime_error("the window manager did not reserve the panel's edge");
    }
  }

  // Where the X server has a client window's frame, its title bar and borders included: x, y,
  // width, height.
  std::vector<int> frame_of(unsigned long window) {
    ::Window child = 0;
    int x = 0;
    int y = 0;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window, &attributes) ||
        !XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child)) {
      return {};
    }
    auto extents = cardinals(window, "_NET_FRAME_EXTENTS", XA_CARDINAL);  // left, right, top, bottom
    extents.resize(4, 0);
    const auto [left, right, top, bottom] = std::tuple{static_cast<int>(extents[0]), static_cast<int>(extents[1]),
                                                       static_cast<int>(extents[2]), static_cast<int>(extents[3])};
    return {x - left, y - top, attributes.width + left + right, attributes.height + top + bottom};
  }

  // _NET_WORKAREA of the first desktop: x, y, width, height.
  std::vector<unsigned long> work_area() {
    auto values = cardinals(DefaultRootWindow(display_), "_NET_WORKAREA", XA_CARDINAL);
    if (values.size() > 4) values.resize(4);
    return values;
  }

 private:
  static pid_t spawn(const std::vector<std::string>& argv, char** env, int close_in_child) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (close_in_child >= 0) posix_spawn_file_actions_addclose(&actions, close_in_child);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
  }

  template <class F>
  static bool wait_for(F condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
  }

  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  std::vector<unsigned long> cardinals(unsigned long window, const char* property_name, Atom type) {
    return window_property(display_, window, property_name, type);
  }

  pid_t xvfb_ = -1;
  pid_t openbox_ = -1;
  std::string name_;
  Display* display_ = nullptr;
};

}  // namespace tervo::testing

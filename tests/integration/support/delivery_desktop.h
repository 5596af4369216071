#pragma once

// What the delivery tests on a real X11 desktop share: this process plays the application,
// with the X11 workspace and keyboard input, the GTK clipboard and selection, and a GLib main
// loop of its own that the commands' main-thread steps run on.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <memory>

#include "app/app_context.h"
#include "base/diag_log.h"
#include "commands/dispatcher.h"
#include "commands/table.h"
#include "fake_platform.h"
#include "fake_shell.h"
#include "platform/linux/input_x11.h"
#include "platform/linux/pasteboard_gtk.h"
#include "platform/linux/workspace_x11.h"
#include "platform/linux/x11_connection.h"
#include "support/target_window.h"
#include "support/x_round_trips.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tervo::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const std::string kTextWindow = TERVO_TEXT_WINDOW;

// Main-thread tasks go to this process's GLib main loop, as the GTK shell does.
class GlibShell : public testing::FakeShell {
 public:
  bool run_on_main_thread(std::function<void()> task) override {
    if (g_main_context_is_owner(g_main_context_default())) {
      task();
      return true;
    }
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return true;
  }
};

// Turns of this process's main loop for about the given time.
inline void run_main_loop(std::chrono::milliseconds duration) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(
      static_cast<guint>(duration.count()),
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

inline bool run_main_loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    run_main_loop(10ms);
  }
  return true;
}

inline const std::function<void()> kPump = [] { run_main_loop(10ms); };

// A test's own connection, for what a user would do at the keyboard.
class Keyboard {
 public:
  Keyboard() : display_(XOpenDisplay(nullptr)) {}
  ~Keyboard() { XCloseDisplay(display_); }
  void press(KeySym symbol, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, symbol), down ? True : False, CurrentTime);
    XSync(display_, False);
  }
  void tap(KeySym symbol) {
    press(symbol, true);
    press(symbol, false);
  }
  void set_caps_lock(bool locked) {
    if (caps_locked() != locked) tap(XK_Caps_Lock);
  }
  bool caps_locked() {
    XkbStateRec state{};
    XkbGetState(display_, XkbUseCoreKbd, &state);
    return (state.locked_mods & LockMask) != 0;
  }
  std::vector<KeySym> mapping() {
    int min_code = 0, max_code = 0, per_code = 0;
    XDisplayKeycodes(display_, &min_code, &max_code);
    KeySym* symbols = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    std::vector<KeySym> out(symbols, symbols + (max_code - min_code + 1) * per_code);
    XFree(symbols);
    return out;
  }
  Display* display() { return display_; }

 private:
  Display* display_;
};

class DeliveryDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The accessibility bridge of every GTK process can stall start-up for seconds on a busy
    // bus; nothing here needs it.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display: run inside scripts/desktop-session";
    auto workspace = X11Workspace::open();
    ASSERT_TRUE(workspace) << workspace.error();
    workspace_ = std::move(*workspace);
    auto keyboard = X11KeyboardInput::open();
    ASSERT_TRUE(keyboard) << keyboard.error();
    keyboard_ = std::move(*keyboard);

    Platform platform;
    platform.workspace = workspace_.get();
    platform.typing = &typing_;
    platform.keyboard = keyboard_.get();
    platform.pasteboard = &pasteboard_;
    platform.selection = &selection_;
    context_ = std::make_unique<AppContext>(shell_, platform, config_, runtime_);
    state_ = std::make_shared<AppState>(SettingsStore(std::nullopt, Settings{}), ParsedShortcut{});
    context_->manage_state(state_);

    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    log_file_ = fs::path(runtime_dir ? runtime_dir : "/tmp") / "diag.log";
    set_log_path(log_file_);
  }

  // Starts a target application and waits until it is the frontmost one.
  std::unique_ptr<TargetWindow> open_target(std::vector<std::string> options = {}) {
    auto target = std::make_unique<TargetWindow>(kTextWindow, std::move(options));
    EXPECT_TRUE(target->wait_for([](const std::string& l) { return l == "ready"; }, 10s, kPump));
    bring_forward(target->pid());
    return target;
  }

  // Brings the process's window forward and remembers it as the process's window in front.
  void bring_forward(std::int32_t pid) {
    EXPECT_TRUE(run_main_loop_until(
        [&] {
          if (workspace_->frontmost_pid() == pid) return true;
          workspace_->activate_process(pid);
          run_main_loop(50ms);
          return workspace_->frontmost_pid() == pid;
        },
        10s))
        << "process " << pid << " did not come to the front";
    if (const auto front = workspace_->frontmost(); front && front->pid == pid) fronts_[pid] = *front;
  }

  // Brings a window forward, as a user's click would.
  void bring_window_forward(WindowId window) {
    EXPECT_TRUE(run_main_loop_until(
        [&] {
          const auto front = workspace_->frontmost();
          if (front && front->window == window) return true;
          workspace_->activate(window);
          run_main_loop(50ms);
          return false;
        },
        10s))
        << "window " << window << " did not come to the front";
  }

  // Whether the X input focus is in a window of the process: what the window manager says is
  // active takes the keyboard a moment later, and keys sent meanwhile go elsewhere.
  bool has_keyboard_focus(std::int32_t pid) {
    Display* display = observer_.display();
    x11::ErrorTrap trap(display);  // a window may go while its tree is walked
    const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    ::Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    for (::Window window = focus; window != None && window != PointerRoot && window != DefaultRootWindow(display);) {
      Atom type = None;
      int format = 0;
      unsigned long items = 0, remaining = 0;
      unsigned char* data = nullptr;
      const bool read = XGetWindowProperty(display, window, wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                                           &remaining, &data) == Success;
      const bool found = read && data && format == 32 && items == 1;
      const auto owner = found ? static_cast<std::int32_t>(*reinterpret_cast<unsigned long*>(data)) : 0;
      if (data) XFree(data);
      if (found) return owner == pid;
      ::Window root = None, parent = None;
      ::Window* children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display, window, &root, &parent, &children, &count)) return false;
      if (children) XFree(children);
      window = parent;
    }
    return false;
  }

  // Once this holds, the target has handled every key sent to it before and this process has
  // read what it reported of them: it answered a ping (a client reads its X events in order)
  // and then a line on its input (its reports come out in order). For the checks that nothing
  // was typed.
  ::testing::AssertionResult caught_up(TargetWindow& target) {
    Display* display = observer_.display();
    x11::ErrorTrap trap(display);
    const auto windows = client_windows_of(display, target.pid());
    if (windows.empty()) return ::testing::AssertionFailure() << "process " << target.pid() << " shows no window";
    if (!ping_answered(display, windows.front(), 20s, kPump)) {
      return ::testing::AssertionFailure() << "process " << target.pid() << " did not answer a ping";
    }
    const std::size_t from = target.report_count();
    target.send("stall 0");  // answered at once with "stalling"
    if (!target.wait_for([](const std::string& line) { return line == "stalling"; }, 20s, kPump, from)) {
      return ::testing::AssertionFailure() << "process " << target.pid() << " did not answer on its input";
    }
    return ::testing::AssertionSuccess();
  }

  // The process's window that bring_forward last brought to the front becomes the target, as
  // a dictation that began there would record it.
  void record_target(std::int32_t pid) {
    ASSERT_TRUE(fronts_.contains(pid)) << "process " << pid << " was never brought forward";
    record_window(fronts_.at(pid));
  }
  void record_window(const FocusedWindow& window) {
    state_->target.with([&](auto& target) { target = window; });
  }

  CommandResult call(std::string name, std::string args) {
    auto answered = std::make_shared<std::promise<CommandResult>>();
    auto answer = answered->get_future();
    CommandCall c{std::move(name), std::move(args), nullptr,
                  [answered](CommandResult r) { answered->set_value(std::move(r)); }};
    EXPECT_TRUE(dispatch_command(*context_, c));
    EXPECT_TRUE(run_main_loop_until([&] { return answer.wait_for(0s) == std::future_status::ready; }, 30s));
    return answer.get();
  }

  CommandResult type(std::uint64_t erase, const std::string& text) {
    return call("type_text", nlohmann::json{{"erase", erase}, {"text", text}}.dump());
  }

  bool logged(const std::string& text) {
    std::ifstream in(log_file_);
    for (std::string line; std::getline(in, line);) {
      if (line.substr(line.find(' ') + 1) == text) return true;
    }
    return false;
  }

  GlibShell shell_;
  FakeTypingPermission typing_;
  std::unique_ptr<X11Workspace> workspace_;
  std::unique_ptr<X11KeyboardInput> keyboard_;
  Keyboard observer_;  // this process's own look at the display
  GtkPasteboard pasteboard_{shell_};
  GtkPasteboard selection_{shell_, GtkPasteboard::Selection::Primary};
  BuiltInConfig config_ = create_context(PageAssets{});
  Runtime runtime_{2, 2};
  std::unique_ptr<AppContext> context_;
  std::shared_ptr<AppState> state_;
  fs::path log_file_;
  std::map<std::int32_t, FocusedWindow> fronts_;  // by process: its window last brought forward
};

}  // namespace tervo::testing

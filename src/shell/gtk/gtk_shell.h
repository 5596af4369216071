#pragma once

// The window shell on GTK 3 and WebKitGTK 4.1: a GtkApplication (one instance per session;
// later launches hand over their links or reopen the windows), the three windows with their
// pages, the page bridge, the tray, and the main-thread hand-over.

#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "platform/launcher.h"
#include "shell/gtk/app_window.h"
#include "shell/gtk/global_shortcuts_x11.h"
#include "shell/gtk/latest_value_event.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/tray.h"
#include "shell/shell.h"

namespace tervo::gtk {

class GtkShell final : public Shell, private WindowHost {
 public:
  // On the main thread, with the process's arguments; links the pages open go to the
  // launcher.
  GtkShell(int argc, char** argv, Launcher& launcher);
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Reads the command line through GApplication, before anything opens the display: --help
  // and a wrong option are answered by GApplication, --version here. Then opens the X display,
  // or says on standard error why it cannot. Answers the exit status when the launch ends
  // here, none when the application is to go on.
  std::optional<int> read_options(const BuiltInConfig& config);

  ShellResult<int> run(const BuiltInConfig& config, ShellHooks hooks) override;
  std::shared_ptr<Window> window(std::string_view label) override;
  ShellResult<std::optional<Monitor>> monitor_from_point(double x, double y) override;
  ShellResult<std::optional<Monitor>> primary_monitor() override;
  ShellResult<CursorPosition> cursor_position() override;
  ShellResult<void> emit_to(std::string_view label, std::string_view event, std::string_view json_payload) override;
  LatestValueEvent& latest_value_event(std::string_view label, std::string_view event) override;
  bool run_on_main_thread(std::function<void()> task) override;
  ShellResult<void> set_activation_policy(ActivationPolicy policy) override;
  void exit(int code) override;
  void restart(Relaunch relaunch) override;
  ShellResult<void> create_tray(const TraySpec& spec) override;
  std::shared_ptr<MenuItem> menu_item(std::string_view id) override;
  bool tray_has_host() override;
  void add_link_listener(std::function<void(const std::string& url)> listener) override;
  ShellResult<std::vector<std::string>> launch_links() override;
  GlobalShortcuts& global_shortcuts() override { return shortcuts_; }

  // The executable this process was started from, resolved once at construction: restart
  // runs it again, and an update replaces it (afterwards /proc/self/exe names the deleted
  // old file).
  [[nodiscard]] const std::string& executable() const { return executable_; }

  // After run has returned: whether the loop ended for a restart. Then the windows and their
  // web processes are gone, and once the caller has stopped the runtime, relaunch replaces
  // this image with the installed executable (or, should that not start, with the one it
  // replaced). Main thread.
  [[nodiscard]] bool restarting() const { return restarting_.load(); }
  [[noreturn]] void relaunch();

  // For inspection (the test build's control), on the main thread.
  // The observer runs once, after the setup hook, in the instance that owns the windows.
  void on_started(std::function<void()> observer);
  [[nodiscard]] std::vector<std::shared_ptr<AppWindow>> app_windows() const;
  [[nodiscard]] ActivationPolicy activation_policy() const { return policy_.load(); }
  [[nodiscard]] Tray* tray() const;
  [[nodiscard]] const X11GlobalShortcuts& x11_shortcuts() const { return shortcuts_; }
  MainThread& main_thread() override { return main_; }

 private:
  // WebKit's renderer, chosen through its environment once the display is open and before
  // any web view exists; a variable the user set is left as it is.
  static void choose_web_renderer();

  // WindowHost
  void window_event(AppWindow& window, WindowEvent& event) override;
  void page_call(AppWindow& window, PageMessage message, std::shared_ptr<PageReply> reply) override;
  void open_outside(const std::string& uri) override;

  // The shell's own commands, under the access rules (shell_commands.cpp).
  CommandResult shell_command(AppWindow& caller, const std::string& command, const nlohmann::json& args);
  void deliver(std::string_view label, std::string_view event, std::string_view payload_json, bool latest = false);

  // The first activation of the primary instance: windows, then the setup hook.
  void start();
  void add_options(GApplication* application);
  static gint on_local_options(GApplication* application, GVariantDict* options, gpointer self);
  static gboolean on_quit_signal(gpointer signal);
  // A later launch that handed itself over says so on standard error, in one line.
  void say_handed_over();
  // The tray's image is the process's own: it goes when the process ends.
  void forget_tray_image();
  // Before a relaunch, once the loop has ended: the windows go, and their web processes end
  // and are reaped, so that the new image holds no dead child.
  void let_windows_go();
  void release_bus_name();
  void links_arrived(std::vector<std::string> links);
  static void on_activate(GApplication* application, gpointer self);
  static void on_open(GApplication* application, GFile** files, gint count, gchar* hint, gpointer self);

  std::vector<std::string> arguments_;
  std::string executable_;
  Launcher& launcher_;
  MainThread main_;
  X11GlobalShortcuts shortcuts_{main_};
  const BuiltInConfig* config_ = nullptr;
  ShellHooks hooks_;
  GtkApplication* application_ = nullptr;
  bool started_ = false;  // main thread
  bool display_open_ = false;  // main thread
  std::atomic<int> exit_code_{0};
  std::atomic<bool> restarting_{false};
  std::atomic<ActivationPolicy> policy_{ActivationPolicy::Regular};
  std::vector<std::function<void()>> started_observers_;  // main thread

  mutable std::mutex mutex_;  // guards what follows
  std::vector<std::shared_ptr<AppWindow>> windows_;
  std::vector<std::string> launch_links_;
  std::vector<std::function<void(const std::string&)>> link_listeners_;
  std::unique_ptr<Tray> tray_;
  Relaunch relaunch_;
  // By label and event name, joined with a NUL.
  std::map<std::string, std::unique_ptr<GtkLatestValueEvent>, std::less<>> latest_value_events_;
};

}  // namespace tervo::gtk

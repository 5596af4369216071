#pragma once

// An in-memory window shell for unit tests: windows with settable geometry and results, every
// emitted event and every window request recorded in order.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.h"

namespace tervo::testing {

class FakeWindow : public Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  ShellResult<bool> is_visible() override;
  ShellResult<bool> is_minimized() override;
  ShellResult<bool> is_focused() override;
  ShellResult<double> scale_factor() override;
  ShellResult<PhysicalPosition> outer_position() override;
  ShellResult<PhysicalSize> outer_size() override;
  ShellResult<std::optional<Monitor>> current_monitor() override;
  ShellResult<void> set_size(PhysicalSize size) override;
  ShellResult<void> set_position(PhysicalPosition position) override;
  ShellResult<void> show() override;
  ShellResult<void> hide() override;
  ShellResult<void> unminimize() override;
  ShellResult<void> set_focus() override;
  ShellResult<void> reload() override;
  ShellResult<void> set_opaque_shape(RoundedRect shape) override;

  // State the test sets and reads. Guarded by the mutex: the hover watch and permission
  // watchers query from their own threads.
  std::mutex mutex;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  double scale = 1.0;
  PhysicalPosition position;
  PhysicalSize size;
  std::optional<Monitor> monitor;
  std::optional<RoundedRect> opaque_shape;
  // A query or request named here fails with its text ("outer_size", "set_position", ...).
  std::map<std::string, std::string> failures;
  // Every request in order: "show", "hide", "unminimize", "set_focus", "set_size", "set_position",
  // "reload", "set_opaque_shape".
  std::vector<std::string> requests;

 private:
  template <class T>
  ShellResult<T> answer(const std::string& what, T value);
  ShellResult<void> request(const std::string& what);

  std::string label_;
};

class FakeMenuItem : public MenuItem {
 public:
  ShellResult<void> set_text(std::string_view text) override;
  ShellResult<void> set_enabled(bool enabled) override;

  std::mutex mutex;
  std::string text;
  bool enabled = true;
  std::vector<std::string> texts;  // every text set, in order
  std::optional<std::string> failure;  // both changes fail with it and change nothing
};

struct EmittedEvent {
  std::string label;
  std::string event;
  std::string payload;
  friend bool operator==(const EmittedEvent&, const EmittedEvent&) = default;
};

// Registrations by identifier; a shortcut listed in `refused` fails with its text, as when
// another client holds it. The keyboard's labels are what the test sets.
class FakeGlobalShortcuts : public GlobalShortcuts {
 public:
  std::expected<void, std::string> register_shortcut(const ParsedShortcut& shortcut) override;
  std::expected<void, std::string> unregister_shortcut(const ParsedShortcut& shortcut) override;
  bool is_registered(const ParsedShortcut& shortcut) override;
  std::optional<std::string> keymap_conflict(const ParsedShortcut& shortcut) override;
  std::expected<void, std::string> set_recording(bool recording) override;
  std::vector<KeyLabel> key_labels() override;

  std::mutex mutex;
  std::vector<ParsedShortcut> registered;
  std::map<std::uint32_t, std::string> refused;  // by identifier
  // Shortcuts the keyboard cannot make (a layout switch on their modifiers), with the reason;
  // refused like those above.
  std::map<std::uint32_t, std::string> conflicts;
  bool recording = false;
  std::optional<std::string> recording_failure;  // what starting to record answers
  std::vector<KeyLabel> labels;
  // "register shift+alt+Space", "unregister Escape", and "record" or "stop recording" on a change
  std::vector<std::string> calls;
};

class FakeShell;

// Records every value at once as an event of the shell, with the payload the real shell's
// main loop would write.
class FakeLatestValueEvent : public LatestValueEvent {
 public:
  FakeLatestValueEvent(FakeShell& shell, std::string label, std::string event)
      : shell_(shell), label_(std::move(label)), event_(std::move(event)) {}
  void send(float value) noexcept override;

 private:
  FakeShell& shell_;
  std::string label_;
  std::string event_;
};

class FakeShell : public Shell {
 public:
  FakeShell();

  ShellResult<int> run(const BuiltInConfig& config, ShellHooks hooks) override;
  std::shared_ptr<Window> window(std::string_view label) override;
  ShellResult<std::optional<Monitor>> monitor_from_point(double x, double y) override;
  ShellResult<std::optional<Monitor>> primary_monitor() override;
  ShellResult<CursorPosition> cursor_position() override;
  ShellResult<void> emit_to(std::string_view label, std::string_view event, std::string_view payload) override;
  LatestValueEvent& latest_value_event(std::string_view label, std::string_view event) override;
  bool run_on_main_thread(std::function<void()> task) override;
  ShellResult<void> set_activation_policy(ActivationPolicy policy) override;
  void exit(int code) override;
  void restart(Relaunch relaunch) override;
  ShellResult<void> create_tray(const TraySpec& spec) override;
  std::shared_ptr<MenuItem> menu_item(std::string_view id) override;
  bool tray_has_host() override;
  GlobalShortcuts& global_shortcuts() override { return shortcuts; }

  FakeGlobalShortcuts shortcuts;
  void add_link_listener(std::function<void(const std::string&)> listener) override;
  ShellResult<std::vector<std::string>> launch_links() override;

  // Hands a link to every listener, as a later launch with that link would.
  void deliver_link(const std::string& url);

  // The three windows of the application, created hidden.
  std::shared_ptr<FakeWindow> widget;
  std::shared_ptr<FakeWindow> settings;
  std::shared_ptr<FakeWindow> setup;
  void remove_window(std::string_view label);

  std::mutex mutex;
  std::vector<Monitor> monitors;
  std::optional<std::size_t> primary;  // index into monitors
  std::optional<CursorPosition> cursor;
  std::vector<EmittedEvent> events;
  std::optional<std::string> emit_failure;
  // Called for every emitted event, outside the shell's lock, after it was recorded.
  std::function<void(const EmittedEvent&)> on_emit;
  std::vector<ActivationPolicy> policies;
  std::optional<int> exit_code;
  int restarts = 0;
  Relaunch last_relaunch;
  std::optional<TraySpec> tray;
  std::optional<std::string> tray_failure;
  bool tray_host = true;  // what tray_has_host answers
  std::map<std::string, std::shared_ptr<FakeMenuItem>, std::less<>> menu_items;
  std::optional<ShellHooks> hooks;
  // What run answers when the application "cannot be built"; run calls the setup hook
  // otherwise and answers exit_code (0 when unset), or 1 when the hook failed.
  std::optional<std::string> run_failure;
  // Called at the start of create_tray, before anything is recorded.
  std::function<void(const TraySpec&)> on_create_tray;
  std::vector<std::string> links_at_launch;
  std::optional<std::string> launch_links_failure;
  std::vector<std::function<void(const std::string&)>> link_listeners;

  // Snapshot of the events emitted so far, optionally only those of one event name.
  std::vector<EmittedEvent> emitted(std::string_view event = {});

  // The thread that made the shell stands for the main thread: tasks handed to it from there
  // run at once, those from other threads wait until the test runs them here. Runs the
  // queued tasks, in order, until the condition holds; false when the time is up first.
  bool run_main_tasks_until(const std::function<bool()>& done,
                            std::chrono::milliseconds limit = std::chrono::seconds(15));

 private:
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
  std::thread::id main_thread_ = std::this_thread::get_id();
  std::mutex main_mutex_;
  std::condition_variable main_ready_;
  std::deque<std::function<void()>> main_tasks_;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<FakeLatestValueEvent>> latest_value_events_;
};

}  // namespace tervo::testing

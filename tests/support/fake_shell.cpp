/*
 * An in-memory shell for unit tests, together with its windows, tray menu items and global
 * shortcuts. Each window answers queries from its public fields unless the test keyed a failure to
 * that query's name, and each change is logged in `requests` but applied only when it succeeds.
 * `run` calls the hooks on the caller's thread: first setup, then the Ready event, and then it
 * returns the code that `exit` stored. Tasks sent to the main thread from other threads wait in a
 * queue until the test drains them with `run_main_tasks_until`.
 */
#include "fake_shell.h"

#include <fmt/format.h>

#include <algorithm>

namespace tervo::testing {

// Shared by every query getter, which already holds the window's lock: a failure keyed by the
// query name replaces the value, and the query is not written to `requests`.
template <class T>
ShellResult<T> FakeWindow::answer(const std::string& what, T value) {
  if (auto it = failures.find(what); it != failures.end()) return std::unexpected(it->second);
  return value;
}

// The request is logged before the failure check, so a failed one still shows in `requests`.
// Callers change their field only on success, so a failed `set_size` leaves `size` as it was.
ShellResult<void> FakeWindow::request(const std::string& what) {
  requests.push_back(what);
  if (auto it = failures.find(what); it != failures.end()) return std::unexpected(it->second);
  return {};
}

ShellResult<bool> FakeWindow::is_visible() {
  std::lock_guard lock(mutex);
  return answer("is_visible", visible);
}

ShellResult<bool> FakeWindow::is_minimized() {
  std::lock_guard lock(mutex);
  return answer("is_minimized", minimized);
}

ShellResult<bool> FakeWindow::is_focused() {
  std::lock_guard lock(mutex);
  return answer("is_focused", focused);
}

ShellResult<double> FakeWindow::scale_factor() {
  std::lock_guard lock(mutex);
  return answer("scale_factor", scale);
}

ShellResult<PhysicalPosition> FakeWindow::outer_position() {
  std::lock_guard lock(mutex);
  return answer("outer_position", position);
}

ShellResult<PhysicalSize> FakeWindow::outer_size() {
  std::lock_guard lock(mutex);
  return answer("outer_size", size);
}

ShellResult<std::optional<Monitor>> FakeWindow::current_monitor() {
  std::lock_guard lock(mutex);
  return answer("current_monitor", monitor);
}

ShellResult<void> FakeWindow::set_size(PhysicalSize new_size) {
  std::lock_guard lock(mutex);
  auto result = request("set_size");
  if (result) size = new_size;
  return result;
}

ShellResult<void> FakeWindow::set_position(PhysicalPosition new_position) {
  std::lock_guard lock(mutex);
  auto result = request("set_position");
  if (result) position = new_position;
  return result;
}

ShellResult<void> FakeWindow::show() {
  std::lock_guard lock(mutex);
  auto result = request("show");
  if (result) visible = true;
  return result;
}

ShellResult<void> FakeWindow::hide() {
  std::lock_guard lock(mutex);
  auto result = request("hide");
  if (result) visible = false;
  return result;
}

ShellResult<void> FakeWindow::unminimize() {
  std::lock_guard lock(mutex);
  auto result = request("unminimize");
  if (result) minimized = false;
  return result;
}

ShellResult<void> FakeWindow::set_focus() {
  std::lock_guard lock(mutex);
  auto result = request("set_focus");
  if (result) focused = true;
  return result;
}

// Only recorded: reloading changes no field.
ShellResult<void> FakeWindow::reload() {
  std::lock_guard lock(mutex);
  return request("reload");
}

ShellResult<void> FakeWindow::set_opaque_shape(RoundedRect shape) {
  std::lock_guard lock(mutex);
  auto result = request("set_opaque_shape");
  if (result) opaque_shape = shape;
  return result;
}

// A set failure stops the call before `text` changes, so `texts` holds only the texts that were
// applied, in order.
ShellResult<void> FakeMenuItem::set_text(std::string_view new_text) {
  std::lock_guard lock(mutex);
  if (failure) return std::unexpected(*failure);
  text = new_text;
  texts.emplace_back(new_text);
  return {};
}

ShellResult<void> FakeMenuItem::set_enabled(bool new_enabled) {
  std::lock_guard lock(mutex);
  if (failure) return std::unexpected(*failure);
  enabled = new_enabled;
  return {};
}

// The call is logged before any refusal. `refused` is checked before `conflicts`, so a shortcut
// listed in both gets the refused text. Registering an already registered shortcut succeeds and
// keeps a single entry.
std::expected<void, std::string> FakeGlobalShortcuts::register_shortcut(const ParsedShortcut& shortcut) {
  std::lock_guard lock(mutex);
  calls.push_back("register " + canonical_text(shortcut));
  if (auto it = refused.find(shortcut.id); it != refused.end()) return std::unexpected(it->second);
  if (auto it = conflicts.find(shortcut.id); it != conflicts.end()) return std::unexpected(it->second);
  if (std::find(registered.begin(), registered.end(), shortcut) == registered.end()) registered.push_back(shortcut);
  return {};
}

// The call is logged even when the shortcut is unknown; the "not registered" error follows.
std::expected<void, std::string> FakeGlobalShortcuts::unregister_shortcut(const ParsedShortcut& shortcut) {
  std::lock_guard lock(mutex);
  calls.push_back("unregister " + canonical_text(shortcut));
  auto it = std::find(registered.begin(), registered.end(), shortcut);
  if (it == registered.end()) return std::unexpected(std::string("not registered"));
  registered.erase(it);
  return {};
}

bool FakeGlobalShortcuts::is_registered(const ParsedShortcut& shortcut) {
  std::lock_guard lock(mutex);
  return std::find(registered.begin(), registered.end(), shortcut) != registered.end();
}

// Reads the same `conflicts` map that registration reads, so a shortcut reported here is also
// refused by `register_shortcut` with the same text.
std::optional<std::string> FakeGlobalShortcuts::keymap_conflict(const ParsedShortcut& shortcut) {
  std::lock_guard lock(mutex);
  if (auto it = conflicts.find(shortcut.id); it != conflicts.end()) return it->second;
  return std::nullopt;
}

// Asking for the state already in place is a silent success that is not logged. The state flips
// before `recording_failure` is checked, so after a failed start a second `set_recording(true)`
// succeeds as a no-op. Turning recording off never fails.
std::expected<void, std::string> FakeGlobalShortcuts::set_recording(bool on) {
  std::lock_guard lock(mutex);
  if (on == recording) return {};
  recording = on;
  calls.push_back(on ? "record" : "stop recording");
  if (on && recording_failure) return std::unexpected(*recording_failure);
  return {};
}

std::vector<KeyLabel> FakeGlobalShortcuts::key_labels() {
  std::lock_guard lock(mutex);
  return labels;
}

// The three public pointers share ownership with the label map, so they stay usable after
// `remove_window` drops a label.
FakeShell::FakeShell()
    : widget(std::make_shared<FakeWindow>("widget")),
      settings(std::make_shared<FakeWindow>("settings")),
      setup(std::make_shared<FakeWindow>("setup")) {
  windows_.emplace("widget", widget);
  windows_.emplace("settings", settings);
  windows_.emplace("setup", setup);
}

// With `run_failure` set, the hooks are not stored. A failing setup returns 1 and Ready never
// fires. The lock is taken only after the hooks return, so a Ready hook may call `exit` and its
// code is the one returned.
ShellResult<int> FakeShell::run(const BuiltInConfig&, ShellHooks new_hooks) {
  if (run_failure) return std::unexpected(*run_failure);
  hooks = std::move(new_hooks);
  if (hooks->setup) {
    if (auto result = hooks->setup(); !result) return 1;
  }
  if (hooks->on_run_event) hooks->on_run_event(RunEvent::Ready);
  std::lock_guard lock(mutex);
  return exit_code.value_or(0);
}

void FakeShell::remove_window(std::string_view label) {
  std::lock_guard lock(mutex);
  if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

std::shared_ptr<Window> FakeShell::window(std::string_view label) {
  std::lock_guard lock(mutex);
  auto it = windows_.find(label);
  if (it == windows_.end()) return nullptr;
  return it->second;
}

namespace {
// Half-open bounds: with a monitor at x 0 and width 1920, the point x 1920 falls outside it, so a
// neighbour that starts at 1920 claims it.
bool contains(const Monitor& m, double x, double y) {
  return x >= m.position.x && x < m.position.x + static_cast<double>(m.size.width) && y >= m.position.y &&
         y < m.position.y + static_cast<double>(m.size.height);
}
}  // namespace

// Monitors are searched in list order and the first match wins. A point on no monitor gives a
// successful empty answer, not an error.
ShellResult<std::optional<Monitor>> FakeShell::monitor_from_point(double x, double y) {
  std::lock_guard lock(mutex);
  for (const auto& m : monitors) {
    if (contains(m, x, y)) return m;
  }
  return std::optional<Monitor>{};
}

ShellResult<std::optional<Monitor>> FakeShell::primary_monitor() {
  std::lock_guard lock(mutex);
  // An index past the end of the list counts as having no primary monitor.
  if (!primary || *primary >= monitors.size()) return std::optional<Monitor>{};
  return monitors[*primary];
}

ShellResult<CursorPosition> FakeShell::cursor_position() {
  std::lock_guard lock(mutex);
  if (!cursor) return std::unexpected(std::string("cursor position unavailable"));
  return *cursor;
}

// The observer is copied under the lock and called after the lock is released, so it may emit
// again or call other shell methods. With `emit_failure` set, nothing is recorded and the observer
// is not called.
ShellResult<void> FakeShell::emit_to(std::string_view label, std::string_view event, std::string_view payload) {
  EmittedEvent emitted{std::string(label), std::string(event), std::string(payload)};
  std::function<void(const EmittedEvent&)> observer;
  {
    std::lock_guard lock(mutex);
    if (emit_failure) return std::unexpected(*emit_failure);
    events.push_back(emitted);
    observer = on_emit;
  }
  if (observer) observer(emitted);
  return {};
}

void FakeLatestValueEvent::send(float value) noexcept {
  // Formatted on the stack: with the shell's event list reserved and the short texts in the
  // strings' own storage, recording allocates nothing, like the real event.
  char payload[32];
  const auto written = fmt::format_to_n(payload, sizeof payload, "{}", value);
  (void)shell_.emit_to(label_, event_, std::string_view(payload, written.size));
}

// One event object exists per (label, event) pair. It is made on the first request and kept in the
// map, so later calls return the same reference.
LatestValueEvent& FakeShell::latest_value_event(std::string_view label, std::string_view event) {
  std::lock_guard lock(mutex);
  auto& made = latest_value_events_[{std::string(label), std::string(event)}];
  if (!made) made = std::make_unique<FakeLatestValueEvent>(*this, std::string(label), std::string(event));
  return *made;
}

// On the main thread the task runs at once. From any other thread it is only queued, and it runs
// when a test thread drains the queue. Both paths answer true.
bool FakeShell::run_on_main_thread(std::function<void()> task) {
  if (std::this_thread::get_id() == main_thread_) {
    task();
    return true;
  }
  {
    std::lock_guard lock(main_mutex_);
    main_tasks_.push_back(std::move(task));
  }
  main_ready_.notify_all();
  return true;
}

// Runs queued tasks on the calling thread until `done` holds. `done` is checked before each wait.
// The deadline is looked at only when a 10 ms wait ends with no task, so a steady stream of tasks
// can keep it running past the limit.
bool FakeShell::run_main_tasks_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    std::function<void()> task;
    {
      std::unique_lock lock(main_mutex_);
      // Short waits: the condition may also come true without a task (another thread's work).
      if (!main_ready_.wait_for(lock, std::chrono::milliseconds(10), [&] { return !main_tasks_.empty(); })) {
        // When the limit is reached, the answer is one last look at the condition.
        if (std::chrono::steady_clock::now() >= end) return done();
        continue;
      }
      task = std::move(main_tasks_.front());
      main_tasks_.pop_front();
    }
    // The task runs outside `main_mutex_`, so it may queue more tasks without deadlocking.
    task();
  }
  return true;
}

ShellResult<void> FakeShell::set_activation_policy(ActivationPolicy policy) {
  std::lock_guard lock(mutex);
  policies.push_back(policy);
  return {};
}

// Only stores the code, which `run` returns when it finishes.
void FakeShell::exit(int code) {
  std::lock_guard lock(mutex);
  exit_code = code;
}

// Counts restarts and keeps only the most recent relaunch request.
void FakeShell::restart(Relaunch relaunch) {
  std::lock_guard lock(mutex);
  ++restarts;
  last_relaunch = std::move(relaunch);
}

// `on_create_tray` runs before the lock is taken and before `tray_failure` is checked, so it sees
// every attempt, including failed ones. Separators get no item. Every other entry gets a fresh
// item under its id, which replaces an earlier item with the same id; items with other ids stay.
ShellResult<void> FakeShell::create_tray(const TraySpec& spec) {
  if (on_create_tray) on_create_tray(spec);
  std::lock_guard lock(mutex);
  if (tray_failure) return std::unexpected(*tray_failure);
  tray = spec;
  for (const auto& entry : spec.menu) {
    if (entry.is_separator()) continue;
    auto item = std::make_shared<FakeMenuItem>();
    item->text = entry.text;
    menu_items[entry.id] = item;
  }
  return {};
}

std::shared_ptr<MenuItem> FakeShell::menu_item(std::string_view id) {
  std::lock_guard lock(mutex);
  auto it = menu_items.find(id);
  if (it == menu_items.end()) return nullptr;
  return it->second;
}

bool FakeShell::tray_has_host() {
  std::lock_guard lock(mutex);
  return tray_host;
}

void FakeShell::add_link_listener(std::function<void(const std::string&)> listener) {
  std::lock_guard lock(mutex);
  link_listeners.push_back(std::move(listener));
}

// The same list comes back on every call; reading it does not consume the links.
ShellResult<std::vector<std::string>> FakeShell::launch_links() {
  std::lock_guard lock(mutex);
  if (launch_links_failure) return std::unexpected(*launch_links_failure);
  return links_at_launch;
}

// Listeners are copied under the lock and called outside it, so a listener that adds another
// listener only affects links delivered later.
void FakeShell::deliver_link(const std::string& url) {
  std::vector<std::function<void(const std::string&)>> listeners;
  {
    std::lock_guard lock(mutex);
    listeners = link_listeners;
  }
  for (const auto& listener : listeners) listener(url);
}

std::vector<EmittedEvent> FakeShell::emitted(std::string_view event) {
  std::lock_guard lock(mutex);
  // An empty event name returns every recorded event.
  if (event.empty()) return events;
  std::vector<EmittedEvent> matching;
  for (const auto& e : events) {
    if (e.event == event) matching.push_back(e);
  }
  return matching;
}

}  // namespace tervo::testing

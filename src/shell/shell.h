#pragma once

// The window shell as the application sees it: windows, events to pages, page commands,
// main-thread tasks, the tray, the activation policy, exit and restart. The GTK/WebKitGTK
// implementation lives in src/shell/gtk; tests use FakeShell from tests/support.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/global_shortcuts.h"

namespace tervo {

struct BuiltInConfig;

template <class T>
using ShellResult = std::expected<T, std::string>;

// Native geometry is in physical pixels, y growing downward.
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct Monitor {
  PhysicalPosition position;  // the monitor's whole area
  PhysicalSize size;
  PhysicalPosition work_area_position;  // without panels and docks
  PhysicalSize work_area_size;
  double scale_factor = 1.0;  // physical pixels per logical point
};

// A rounded rectangle in physical pixels, from the window's top left corner.
struct RoundedRect {
  PhysicalPosition origin;
  PhysicalSize size;
  std::uint32_t radius = 0;
  friend bool operator==(const RoundedRect&, const RoundedRect&) = default;
};

struct CursorPosition {
  double x = 0;
  double y = 0;
};

// One of the application's windows. The windows live as long as the shell. Operations may be
// called from any thread: the shell carries them to the main thread, and queries wait there
// for the answer.
class Window {
 public:
  virtual ~Window() = default;

  [[nodiscard]] virtual const std::string& label() const = 0;

  virtual ShellResult<bool> is_visible() = 0;
  virtual ShellResult<bool> is_minimized() = 0;
  // Whether the window has the keyboard focus.
  virtual ShellResult<bool> is_focused() = 0;
  virtual ShellResult<double> scale_factor() = 0;
  virtual ShellResult<PhysicalPosition> outer_position() = 0;
  virtual ShellResult<PhysicalSize> outer_size() = 0;
  // The monitor that holds most of the window; none when it is on no monitor.
  virtual ShellResult<std::optional<Monitor>> current_monitor() = 0;

  virtual ShellResult<void> set_size(PhysicalSize size) = 0;
  virtual ShellResult<void> set_position(PhysicalPosition position) = 0;
  // Showing never gives the widget focus: its window is not focusable.
  virtual ShellResult<void> show() = 0;
  virtual ShellResult<void> hide() = 0;
  virtual ShellResult<void> unminimize() = 0;
  virtual ShellResult<void> set_focus() = 0;
  // Loads the window's page again, as a new document. A window whose page process ended
  // shows no page until then.
  virtual ShellResult<void> reload() = 0;
  // The part of a transparent window that its page paints. Where the screen shows no
  // transparency (no compositing manager), the window is cut to it, so that nothing else of
  // the window shows; elsewhere it is only kept for when that changes.
  virtual ShellResult<void> set_opaque_shape(RoundedRect shape) = 0;
};

enum class ActivationPolicy { Regular, Accessory };

struct MenuEntry {
  std::string id;    // empty for a separator
  std::string text;  // empty for a separator
  [[nodiscard]] bool is_separator() const { return id.empty(); }
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::span<const std::uint8_t> icon_png;
  // The template icon as a symbolic SVG, which panels draw in their own colour; the PNG stays
  // for those that cannot.
  std::span<const std::uint8_t> icon_symbolic_svg;
  bool icon_is_template = false;
  bool menu_on_left_click = false;
  std::vector<MenuEntry> menu;
};

// An item of the tray menu whose text and enabled state change at run time. Callable from any
// thread; the change is made on the main thread before the call returns.
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual ShellResult<void> set_text(std::string_view text) = 0;
  virtual ShellResult<void> set_enabled(bool enabled) = 0;
};

// An event of which only the newest value matters, such as a meter's level. `send` may be
// called from any thread, a real-time audio thread included: it never allocates, blocks or
// takes a lock. The main thread then emits the newest value sent as the event's JSON number;
// values sent faster than it gets there replace one another.
class LatestValueEvent {
 public:
  virtual ~LatestValueEvent() = default;
  virtual void send(float value) noexcept = 0;
};

// The answer to a page's command: a JSON text on success, an error text otherwise.
using CommandResult = std::expected<std::string, std::string>;

// One call of a page command, as the shell delivers it on the main thread.
struct CommandCall {
  std::string name;
  std::string args_json;           // the named arguments, a JSON object text
  std::shared_ptr<Window> window;  // the calling window; null when the caller is not one
  // Answers the call; the first answer counts and later ones are ignored.
  std::function<void(CommandResult)> respond;
};

// What the event loop reports to the application besides window, tray and command events.
enum class RunEvent {
  Ready,          // the setup hook has run
  Reopen,         // the user launched the application again, without a link
  ExitRequested,  // an exit was asked for; nothing vetoes it
  Exit,           // the loop has ended
};

struct WindowEvent {
  enum class Kind {
    CloseRequested,
    FocusChanged,  // the window gained or lost the keyboard focus
    PageReplaced,  // the page's document is gone: a new one starts loading
    // The process that ran the page ended (a crash, a kill, too much memory): the window
    // shows no page, and hears nothing of it, until the page is loaded again.
    PageProcessEnded,
  };
  Kind kind = Kind::CloseRequested;
  bool prevent_close = false;  // set by the listener of a close request to keep the window
  std::string reason{};        // why a page process ended, in a few words ("crashed")
};

// What the application hands the shell before it runs.
struct ShellHooks {
  // Runs once on the main thread when the loop is ready and the windows exist (hidden). An
  // error is fatal.
  std::function<ShellResult<void>()> setup;
  std::function<void(RunEvent)> on_run_event;
  std::function<void(Window&, WindowEvent&)> on_window_event;
  std::function<void(std::string_view item_id)> on_tray_menu;
  // Answers whether the command exists; the shell rejects unknown ones itself.
  std::function<bool(CommandCall&)> dispatch;
  // Every press and release of a registered global shortcut, outside recording.
  std::function<void(const ParsedShortcut&, ShortcutState)> on_shortcut;
  // While the global shortcuts record: a press of a registered shortcut, or of a combination
  // another client holds.
  std::function<void(const ParsedShortcut&)> on_recorded_shortcut;
  // The keyboard's layout or its active group changed what the keys print, or took a
  // registration away.
  std::function<void(const KeyboardChange&)> on_keyboard_changed;
};

// How the application starts again after an update.
struct Relaunch {
  // The executable the update replaced, kept beside the installed one: should the installed
  // one not start, it is put back in its place and started instead. Empty: nothing to fall
  // back on.
  std::string previous;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Creates the windows of the configuration (hidden), calls hooks.setup and runs the event
  // loop on the calling thread until an exit; answers the exit code. An error when the
  // application cannot be built (no display, for one).
  virtual ShellResult<int> run(const BuiltInConfig& config, ShellHooks hooks) = 0;

  // Windows and monitors.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  virtual ShellResult<std::optional<Monitor>> monitor_from_point(double x, double y) = 0;
  virtual ShellResult<std::optional<Monitor>> primary_monitor() = 0;
  virtual ShellResult<CursorPosition> cursor_position() = 0;

  // Emits an event to every window with the label. The payload is a JSON text ("null" for
  // events that carry nothing). Callable from any thread.
  virtual ShellResult<void> emit_to(std::string_view label, std::string_view event,
                                    std::string_view json_payload) = 0;

  // The latest-value event with this name for the windows with this label, made on first use
  // (which may allocate) and kept for the shell's life. Callable from any thread.
  virtual LatestValueEvent& latest_value_event(std::string_view label, std::string_view event) = 0;

  // Runs the task on the main thread: at once when called there, otherwise queued. Answers
  // false when the task could not be handed over.
  virtual bool run_on_main_thread(std::function<void()> task) = 0;

  // Linux has no Dock: the policy is recorded and changes nothing visible.
  virtual ShellResult<void> set_activation_policy(ActivationPolicy policy) = 0;

  // Ends the event loop; the process exits with the code.
  virtual void exit(int code) = 0;
  // Ends the event loop, and with it the windows, their web processes and the runtime's
  // tasks, then starts the installed executable again in this process, holding nothing open
  // but standard input, output and error. Returns at once; the caller does nothing more.
  virtual void restart(Relaunch relaunch) = 0;

  virtual ShellResult<void> create_tray(const TraySpec& spec) = 0;
  virtual std::shared_ptr<MenuItem> menu_item(std::string_view id) = 0;
  // Whether anything on the desktop shows the tray icon and its menu right now; without, the
  // menu's items are out of reach.
  virtual bool tray_has_host() = 0;

  virtual GlobalShortcuts& global_shortcuts() = 0;
  // Links of the application's URL scheme. A later launch that carries links hands them to
  // every listener, one by one in their order, on the main thread; a later launch without
  // links is the reopen event instead. Listeners stay for the rest of the run.
  virtual void add_link_listener(std::function<void(const std::string& url)> listener) = 0;
  // The links the application was launched with, in their order (empty when none).
  virtual ShellResult<std::vector<std::string>> launch_links() = 0;
};

}  // namespace tervo

#pragma once

// One window of the application: a GtkWindow around the web view that shows its page.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "config/config.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/page_bridge.h"
#include "shell/shell.h"

namespace tervo::gtk {

class AppWindow;

// What a window needs from the shell that owns it. Called on the main thread.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual MainThread& main_thread() = 0;
  // Close requests, focus changes and replaced pages, for the application's window listener.
  virtual void window_event(AppWindow& window, WindowEvent& event) = 0;
  virtual void page_call(AppWindow& window, PageMessage message, std::shared_ptr<PageReply> reply) = 0;
  // A link the page opens that leaves the application: it goes to the browser.
  virtual void open_outside(const std::string& uri) = 0;
};

class AppWindow final : public Window, public std::enable_shared_from_this<AppWindow> {
 public:
  // Main thread. The first window's web view is given to the later ones as related view, so
  // that all pages share one web process.
  static std::shared_ptr<AppWindow> create(WindowHost& host, WebKitWebContext* context, const WindowSpec& spec,
                                           WebKitWebView* related_view);
  // Windows live as long as the shell; nothing tears them down before the process ends.
  ~AppWindow() override = default;

  [[nodiscard]] const std::string& label() const override { return spec_.label; }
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

  // Main thread only from here on.
  // Whether the GTK window is gone (the widget's close is not intercepted). Any thread.
  [[nodiscard]] bool closed() const { return closed_.load(); }

  [[nodiscard]] const WindowSpec& spec() const { return spec_; }
  [[nodiscard]] GtkWindow* gtk_window() const { return window_; }  // null once destroyed
  [[nodiscard]] WebKitWebView* web_view() const { return view_; }  // null once destroyed
  [[nodiscard]] bool is_maximized() const;
  [[nodiscard]] bool has_focus() const;
  [[nodiscard]] PhysicalSize inner_size() const;
  [[nodiscard]] PhysicalPosition inner_position() const;
  ShellResult<void> toggle_maximize();
  // Hands the window to the window manager for moving while the pointer's button is held.
  ShellResult<void> start_dragging();

  // The page's event subscriptions, forgotten whenever a new document starts loading.
  std::uint64_t add_listener(const std::string& event);
  void remove_listener(const std::string& event, std::uint64_t id);
  [[nodiscard]] bool listens(std::string_view event) const;
  [[nodiscard]] std::vector<std::string> listened_events() const;
  // Delivers the event to the page when it listens to it. The payload is JSON text. A `latest`
  // value (a level) replaces one of the same event that is still on its way.
  void deliver(std::string_view event, std::string_view payload_json, bool latest = false);

 private:
  AppWindow(WindowHost& host, const WindowSpec& spec) : host_(host), spec_(spec) {}
  void build(WebKitWebContext* context, WebKitWebView* related_view);
  template <class T, class F>
  ShellResult<T> on_main(F function);
  [[nodiscard]] int scale() const;
  // Where the window is, or where it was last asked to go while the window manager has not
  // got there yet (see `requested_`).
  [[nodiscard]] PhysicalPosition frame_position() const;
  // Where the X server has the window now.
  [[nodiscard]] PhysicalPosition placed_frame_position() const;
  // The content size last asked for while the window manager has not applied it; none otherwise.
  [[nodiscard]] std::optional<std::pair<int, int>> pending_size() const;
  [[nodiscard]] std::optional<std::pair<int, int>> pending_position() const;
  // Whether the last request is past the window manager's patience.
  [[nodiscard]] bool request_expired() const;
  // The content's new size in logical pixels: the view's size request, which is the window's
  // lower bound, and the window's size.
  void resize_content(int width, int height);
  // A window with a frame never reaches beyond its monitor's work area: one that would not fit
  // takes the work area's size and its page scrolls. At `show`, the size is the configured one
  // again wherever it fits; once the window manager has framed it, a window it placed too
  // large shrinks, and moves into the work area.
  [[nodiscard]] bool keeps_to_work_area() const;
  void fit_to_work_area(bool framed);
  // On a screen without compositing a transparent window shows its transparent pixels black;
  // it is cut to its opaque shape there and its page is told (the root's data-shaped), so that
  // it paints nothing outside that shape.
  void apply_shape();
  void tell_page_shaped();

  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self);
  static gboolean on_property_notify(GtkWidget* widget, GdkEventProperty* event, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
  static void on_active_changed(GObject* window, GParamSpec* property, gpointer self);
  void report(WindowEvent::Kind kind);
  static void on_composited_changed(GdkScreen* screen, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);

  WindowHost& host_;
  WindowSpec spec_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::atomic<bool> closed_{false};
  std::optional<PhysicalPosition> last_position_;
  // A move or resize that this application asked for and the window manager has not carried
  // out yet, in logical pixels. X applies such a request only once the window manager gets to
  // it, and until then the server reports the old geometry; whoever reads the geometry right
  // after changing it (the widget's fit, moments after the shortcut placed and showed it) must
  // build on the request, not on the stale answer. A configure event that shows the request
  // carried out ends it; so does a drag, and so does time: a request the window manager has
  // not matched within kRequestPatience it has changed or refused, and the server is right.
  struct RequestedGeometry {
    std::optional<std::pair<int, int>> position;  // the frame's top left corner
    std::optional<std::pair<int, int>> size;      // the content's width and height
    std::chrono::steady_clock::time_point at;
    bool while_hidden = false;  // asked while the window was hidden
  };
  static constexpr std::chrono::milliseconds kRequestPatience{2000};
  RequestedGeometry requested_;
  // The last fit into the work area asked of the window manager (content size, GTK's corner).
  // It answers each request with a configure event that may still show the old geometry; one
  // fit is asked once, until the window is seen fitting.
  struct FitRequest {
    std::pair<int, int> size;
    std::pair<int, int> position;
    bool operator==(const FitRequest&) const = default;
  };
  std::optional<FitRequest> last_fit_;
  // The frame around the content as the window manager last placed it: the borders' total
  // width and height, and the content's offset from the frame's corner. Logical pixels.
  std::pair<int, int> frame_border_{0, 0};
  std::pair<int, int> frame_offset_{0, 0};
  // What the window has around its page, as last framed: width and height. Logical pixels.
  std::pair<int, int> around_page_{0, 0};
  std::optional<RoundedRect> opaque_shape_;  // physical pixels
  bool mapped_before_ = false;
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners_;
  std::uint64_t next_listener_ = 1;
  std::shared_ptr<PageOutbox> outbox_ = std::make_shared<PageOutbox>();
};

}  // namespace tervo::gtk

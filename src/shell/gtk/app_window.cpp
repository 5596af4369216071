#include "shell/gtk/app_window.h"

#include <fmt/format.h>

#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <tuple>
#include <vector>

#include "shell/gtk/geometry.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/page_scheme.h"

namespace tervo::gtk {
namespace {

constexpr const char* kClosed = "the window is closed";

// The title bar laid over the setup page: only its window buttons show, on no background.
constexpr const char* kOverlayTitleBarCss =
    "headerbar { background: none; border: none; box-shadow: none; min-height: 0; }";

bool opens_outside(std::string_view uri) {
  return uri.starts_with("https:") || uri.starts_with("http:") || uri.starts_with("mailto:");
}

std::string decoration_layout(const WindowSpec& spec) {
  std::string buttons;
  auto add = [&](bool wanted, const char* name) {
    if (!wanted) return;
    if (!buttons.empty()) buttons += ',';
    buttons += name;
  };
  add(spec.minimizable, "minimize");
  add(spec.maximizable, "maximize");
  add(spec.closable, "close");
  return ":" + buttons;
}

// Client-side decorations without a title row, and the window buttons laid over the page's
// top right corner: GTK 3's nearest form of a transparent title bar with the page under it.
GtkWidget* overlay_title_bar(GtkWindow* window, const WindowSpec& spec, GtkWidget* content) {
  GtkWidget* no_title_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_no_show_all(no_title_row, TRUE);
  gtk_window_set_titlebar(window, no_title_row);

  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  const auto layout = decoration_layout(spec);
  gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(bar), layout.c_str());
  gtk_widget_set_halign(bar, GTK_ALIGN_END);
  gtk_widget_set_valign(bar, GTK_ALIGN_START);
  auto css = adopt(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), kOverlayTitleBarCss, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(bar), GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), content);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), bar);
  return overlay;
}

// The shape as X wants it, row by row in physical pixels: a pixel belongs to it when its centre
// lies inside the rounded rectangle. X shapes have no partial pixels.
std::vector<XRectangle> rounded_rows(const RoundedRect& shape) {
  const int width = static_cast<int>(shape.size.width);
  const int height = static_cast<int>(shape.size.height);
  const double radius = std::min<double>({static_cast<double>(shape.radius), width / 2.0, height / 2.0});
  std::vector<XRectangle> rows;
  for (int row = 0; row < height; ++row) {
    int inset = 0;
    const double from_edge = std::min(row, height - 1 - row) + 0.5;
    if (from_edge < radius) {
      const double dy = radius - from_edge;
      inset = static_cast<int>(std::ceil(radius - std::sqrt(radius * radius - dy * dy) - 0.5));
    }
    if (width - 2 * inset <= 0) continue;
    rows.push_back(XRectangle{static_cast<short>(shape.origin.x + inset), static_cast<short>(shape.origin.y + row),
                              static_cast<unsigned short>(width - 2 * inset), 1});
  }
  return rows;
}

// A container that asks for exactly its child's size request, natural size included. GTK sizes
// a window that is not resizable by its content's natural size, and a web view whose page loaded
// while its window was hidden, never given a size, takes the page's whole length for its natural
// height: its window would come up as tall as the screen allows.
struct TervoSizedBin {
  GtkBin parent;
};
struct TervoSizedBinClass {
  GtkBinClass parent_class;
};
G_DEFINE_TYPE(TervoSizedBin, tervo_sized_bin, GTK_TYPE_BIN)

int child_minimum(GtkWidget* bin, GtkOrientation orientation) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(bin));
  if (child == nullptr || !gtk_widget_get_visible(child)) return 0;
  int minimum = 0;
  if (orientation == GTK_ORIENTATION_HORIZONTAL) {
    gtk_widget_get_preferred_width(child, &minimum, nullptr);
  } else {
    gtk_widget_get_preferred_height(child, &minimum, nullptr);
  }
  return minimum;
}

void sized_bin_preferred_width(GtkWidget* widget, gint* minimum, gint* natural) {
  *minimum = *natural = child_minimum(widget, GTK_ORIENTATION_HORIZONTAL);
}

void sized_bin_preferred_height(GtkWidget* widget, gint* minimum, gint* natural) {
  *minimum = *natural = child_minimum(widget, GTK_ORIENTATION_VERTICAL);
}

GtkSizeRequestMode sized_bin_request_mode(GtkWidget*) { return GTK_SIZE_REQUEST_CONSTANT_SIZE; }

void sized_bin_size_allocate(GtkWidget* widget, GtkAllocation* allocation) {
  gtk_widget_set_allocation(widget, allocation);
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
  if (child != nullptr && gtk_widget_get_visible(child)) gtk_widget_size_allocate(child, allocation);
}

void tervo_sized_bin_class_init(TervoSizedBinClass* klass) {
  GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
  widget_class->get_preferred_width = sized_bin_preferred_width;
  widget_class->get_preferred_height = sized_bin_preferred_height;
  widget_class->get_request_mode = sized_bin_request_mode;
  widget_class->size_allocate = sized_bin_size_allocate;
}

void tervo_sized_bin_init(TervoSizedBin* bin) { gtk_widget_set_has_window(GTK_WIDGET(bin), FALSE); }

GtkWidget* sized_to_request(GtkWidget* child) {
  auto* bin = GTK_WIDGET(g_object_new(tervo_sized_bin_get_type(), nullptr));
  gtk_container_add(GTK_CONTAINER(bin), child);
  return bin;
}

GdkMonitor* monitor_under_pointer(GdkDisplay* display) {
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  if (pointer == nullptr) return nullptr;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return gdk_display_get_monitor_at_point(display, x, y);
}

}  // namespace

std::shared_ptr<AppWindow> AppWindow::create(WindowHost& host, WebKitWebContext* context, const WindowSpec& spec,
                                             WebKitWebView* related_view) {
  std::shared_ptr<AppWindow> window(new AppWindow(host, spec));
  window->build(context, related_view);
  return window;
}

void AppWindow::build(WebKitWebContext* context, WebKitWebView* related_view) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, spec_.title.c_str());

  // One content manager per view, so that a script message tells which window sent it. The
  // handler lives in the bridge's isolated world of the top frame only.
  content_ = webkit_user_content_manager_new();
  const auto url = page_url(spec_.page);
  const char* allow[] = {url.c_str(), nullptr};
  const auto bridge_source = bridge_world_script(spec_.page);
  const auto page_source = page_world_script(spec_.label, spec_.page);
  WebKitUserScript* scripts[] = {
      webkit_user_script_new_for_world(bridge_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr),
      webkit_user_script_new(page_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr)};
  for (WebKitUserScript* script : scripts) {
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kBridgeHandler, kBridgeWorld);
  const auto signal = fmt::format("script-message-with-reply-received::{}", kBridgeHandler);
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_script_message), this);

  // A web process costs about 200 MB: every view after the first joins the first one's.
  GtkWidget* view = related_view != nullptr
                        ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related_view,
                                                  "user-content-manager", content_, nullptr))
                        : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                                  content_, nullptr));
  view_ = WEBKIT_WEB_VIEW(view);
  g_object_unref(content_);  // the view holds it now
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);

  const int width = static_cast<int>(spec_.width);
  const int height = static_cast<int>(spec_.height);
  // A size request rather than a fixed window: gtk_window_set_resizable(FALSE) on the small
  // undecorated widget makes its window far larger than asked.
  gtk_widget_set_size_request(view, width, height);
  gtk_window_set_default_size(window_, width, height);
  if (!spec_.resizable && spec_.decorations) gtk_window_set_resizable(window_, FALSE);

  if (spec_.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window_), visual);
    g_signal_connect(screen, "composited-changed", G_CALLBACK(on_composited_changed), this);
    gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  gtk_window_set_decorated(window_, spec_.decorations);
  gtk_window_set_deletable(window_, spec_.closable);
  gtk_window_set_keep_above(window_, spec_.always_on_top);
  if (spec_.visible_on_all_workspaces) gtk_window_stick(window_);
  gtk_window_set_skip_taskbar_hint(window_, spec_.skip_taskbar);
  gtk_window_set_skip_pager_hint(window_, spec_.skip_taskbar);
  // The widget never takes the keyboard: the application being dictated into stays in front.
  gtk_window_set_accept_focus(window_, spec_.focusable);
  gtk_window_set_focus_on_map(window_, spec_.focusable && spec_.focus);
  if (spec_.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);

  GtkWidget* content = view;
  if (!spec_.resizable && spec_.decorations) content = sized_to_request(view);
  if (spec_.decorations && spec_.title_bar_style == TitleBarStyle::Overlay) {
    content = overlay_title_bar(window_, spec_, content);
  }
  gtk_container_add(GTK_CONTAINER(window_), content);
  gtk_widget_show_all(content);

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  if (spec_.decorations) {
    // The window manager may say how large its frame is only after it has placed the window.
    gtk_widget_add_events(GTK_WIDGET(window_), GDK_PROPERTY_CHANGE_MASK);
    g_signal_connect(window_, "property-notify-event", G_CALLBACK(on_property_notify), this);
  }
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(on_active_changed), this);

  webkit_web_view_load_uri(view_, url.c_str());
}

template <class T, class F>
ShellResult<T> AppWindow::on_main(F function) {
  auto self = shared_from_this();
  return host_.main_thread().call<T>([self, function]() -> ShellResult<T> {
    if (self->window_ == nullptr) return std::unexpected(std::string(kClosed));
    return function(*self);
  });
}

int AppWindow::scale() const { return gtk_widget_get_scale_factor(GTK_WIDGET(window_)); }

PhysicalPosition AppWindow::placed_frame_position() const {
  // With the default gravity this is the top left corner of the window manager's frame, the
  // same point gtk_window_move places.
  int x = 0;
  int y = 0;
  gtk_window_get_position(window_, &x, &y);
  return {to_physical(x, scale()), to_physical(y, scale())};
}

bool AppWindow::request_expired() const {
  // No window manager answers for a hidden window: what was asked of it while hidden stands
  // until it is shown (show starts the patience again).
  if (requested_.while_hidden && !gtk_widget_get_visible(GTK_WIDGET(window_))) return false;
  return std::chrono::steady_clock::now() - requested_.at > kRequestPatience;
}

std::optional<std::pair<int, int>> AppWindow::pending_position() const {
  if (request_expired()) return std::nullopt;
  return requested_.position;
}

std::optional<std::pair<int, int>> AppWindow::pending_size() const {
  if (request_expired()) return std::nullopt;
  return requested_.size;
}

PhysicalPosition AppWindow::frame_position() const {
  if (const auto pending = pending_position()) {
    return {to_physical(pending->first, scale()), to_physical(pending->second, scale())};
  }
  return placed_frame_position();
}

ShellResult<bool> AppWindow::is_visible() {
  return on_main<bool>([](AppWindow& w) -> ShellResult<bool> { return gtk_widget_get_visible(GTK_WIDGET(w.window_)); });
}

ShellResult<bool> AppWindow::is_minimized() {
  return on_main<bool>([](AppWindow& w) -> ShellResult<bool> {
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w.window_));
    return gdk_window != nullptr && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

ShellResult<bool> AppWindow::is_focused() {
  return on_main<bool>([](AppWindow& w) -> ShellResult<bool> { return w.has_focus(); });
}

ShellResult<double> AppWindow::scale_factor() {
  return on_main<double>([](AppWindow& w) -> ShellResult<double> { return w.scale(); });
}

ShellResult<PhysicalPosition> AppWindow::outer_position() {
  return on_main<PhysicalPosition>([](AppWindow& w) -> ShellResult<PhysicalPosition> { return w.frame_position(); });
}

ShellResult<PhysicalSize> AppWindow::outer_size() {
  return on_main<PhysicalSize>([](AppWindow& w) -> ShellResult<PhysicalSize> {
    int width = 0;
    int height = 0;
    if (GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w.window_))) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk_window, &frame);
      width = frame.width;
      height = frame.height;
      if (const auto pending = w.pending_size()) {
        // What the server shows may be a frame still being made; the frame keeps the borders
        // it had when the window manager last placed the window.
        width = pending->first + w.frame_border_.first;
        height = pending->second + w.frame_border_.second;
      }
    } else {
      gtk_window_get_size(w.window_, &width, &height);
    }
    return PhysicalSize{static_cast<std::uint32_t>(to_physical(width, w.scale())),
                        static_cast<std::uint32_t>(to_physical(height, w.scale()))};
  });
}

ShellResult<std::optional<Monitor>> AppWindow::current_monitor() {
  return on_main<std::optional<Monitor>>([](AppWindow& w) -> ShellResult<std::optional<Monitor>> {
    gtk_widget_realize(GTK_WIDGET(w.window_));
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w.window_));
    GdkMonitor* monitor = nullptr;
    if (gdk_window != nullptr) {
      GdkDisplay* display = gdk_window_get_display(gdk_window);
      if (const auto pending = w.pending_position()) {
        // The monitor the window is on its way to.
        int width = 0;
        int height = 0;
        gtk_window_get_size(w.window_, &width, &height);
        if (const auto size = w.pending_size()) std::tie(width, height) = *size;
        monitor = gdk_display_get_monitor_at_point(display, pending->first + width / 2, pending->second + height / 2);
      } else {
        monitor = gdk_display_get_monitor_at_window(display, gdk_window);
      }
    }
    if (monitor == nullptr) return std::optional<Monitor>{};
    return std::optional<Monitor>(monitor_of(monitor));
  });
}

ShellResult<void> AppWindow::set_size(PhysicalSize size) {
  return on_main<void>([size](AppWindow& w) -> ShellResult<void> {
    w.resize_content(to_logical(size.width, w.scale()), to_logical(size.height, w.scale()));
    return {};
  });
}

void AppWindow::resize_content(int width, int height) {
  // The view's size request is the window's lower bound, so it moves with the size; so is the
  // default size of a window that is not resizable.
  gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
  gtk_window_set_default_size(window_, width, height);
  gtk_window_resize(window_, width, height);
  requested_.size = std::pair{width, height};
  requested_.at = std::chrono::steady_clock::now();
  requested_.while_hidden = !gtk_widget_get_visible(GTK_WIDGET(window_));
}

bool AppWindow::keeps_to_work_area() const { return spec_.decorations && window_ != nullptr && view_ != nullptr; }

void AppWindow::fit_to_work_area(bool framed) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  // Before its first showing the window goes where GTK centres it: the monitor under the
  // pointer. Later it comes back where it was.
  GdkMonitor* monitor = gdk_window != nullptr && (framed || mapped_before_)
                            ? gdk_display_get_monitor_at_window(display, gdk_window)
                            : monitor_under_pointer(display);
  if (monitor == nullptr) return;
  GdkRectangle work;
  gdk_monitor_get_workarea(monitor, &work);

  if (!framed) {
    // Everything around the page as it was when the window was last framed; nothing is known
    // before that.
    const int fit_width = std::min(static_cast<int>(spec_.width), work.width - around_page_.first);
    const int fit_height = std::min(static_cast<int>(spec_.height), work.height - around_page_.second);
    int width = 0;
    int height = 0;
    gtk_widget_get_size_request(GTK_WIDGET(view_), &width, &height);
    if (std::pair{width, height} != std::pair{fit_width, fit_height}) resize_content(fit_width, fit_height);
    return;
  }

  // Framed: everything the window has around its page (the window manager's frame, or the
  // margins of decorations GTK draws itself) is known now, from what the server shows.
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk_window, &frame);
  int width = 0;
  int height = 0;
  gtk_window_get_size(window_, &width, &height);
  around_page_ = {frame.width - width, frame.height - height};
  const int fit_width = std::min(static_cast<int>(spec_.width), work.width - around_page_.first);
  const int fit_height = std::min(static_cast<int>(spec_.height), work.height - around_page_.second);
  // A window that fits stays where the user or the window manager put it; one that came out
  // larger than the work area shrinks and moves into it.
  if (width <= fit_width && height <= fit_height) {
    last_fit_.reset();
    return;
  }
  width = std::min(width, fit_width);
  height = std::min(height, fit_height);
  const int x = std::clamp(frame.x, work.x, std::max(work.x, work.x + work.width - width - around_page_.first));
  const int y = std::clamp(frame.y, work.y, std::max(work.y, work.y + work.height - height - around_page_.second));
  // GTK places by its own idea of the window's corner, which may lie inside the frame's.
  int placed_x = 0;
  int placed_y = 0;
  gtk_window_get_position(window_, &placed_x, &placed_y);
  const std::pair target{x + placed_x - frame.x, y + placed_y - frame.y};
  // Asking again on every answer would never end: GTK holds back the new size while moves are
  // outstanding, so each answer still shows the old one.
  const FitRequest fit{{width, height}, target};
  if (last_fit_ == fit) return;
  last_fit_ = fit;
  resize_content(width, height);
  gtk_window_move(window_, target.first, target.second);
  requested_.position = target;
}

void AppWindow::apply_shape() {
  if (window_ == nullptr || !spec_.transparent) return;
  gtk_widget_realize(GTK_WIDGET(window_));
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!GDK_IS_X11_WINDOW(gdk_window)) return;
  // Straight on the X window: GDK's own shaping also clips what the web view draws, and did
  // so some rows off the shape, leaving them unpainted.
  Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
  const ::Window xid = gdk_x11_window_get_xid(gdk_window);
  const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(GTK_WIDGET(window_)));
  if (composited || !opaque_shape_) {
    XShapeCombineMask(display, xid, ShapeBounding, 0, 0, None, ShapeSet);  // the whole window again
    return;
  }
  auto rows = rounded_rows(*opaque_shape_);
  XShapeCombineRectangles(display, xid, ShapeBounding, 0, 0, rows.data(), static_cast<int>(rows.size()), ShapeSet,
                          YXBanded);
}

void AppWindow::tell_page_shaped() {
  if (view_ == nullptr || !spec_.transparent) return;
  const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(GTK_WIDGET(window_)));
  const char* script = composited ? "document.documentElement.removeAttribute('data-shaped')"
                                  : "document.documentElement.setAttribute('data-shaped', '')";
  webkit_web_view_evaluate_javascript(view_, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

ShellResult<void> AppWindow::set_opaque_shape(RoundedRect shape) {
  return on_main<void>([shape](AppWindow& w) -> ShellResult<void> {
    w.opaque_shape_ = shape;
    w.apply_shape();
    return {};
  });
}

void AppWindow::on_composited_changed(GdkScreen*, gpointer self) {
  auto& window = *static_cast<AppWindow*>(self);
  window.apply_shape();
  window.tell_page_shaped();
}

ShellResult<void> AppWindow::set_position(PhysicalPosition position) {
  return on_main<void>([position](AppWindow& w) -> ShellResult<void> {
    const int x = to_logical(position.x, w.scale());
    const int y = to_logical(position.y, w.scale());
    gtk_window_move(w.window_, x, y);
    w.requested_.position = std::pair{x, y};
    w.requested_.at = std::chrono::steady_clock::now();
    w.requested_.while_hidden = !gtk_widget_get_visible(GTK_WIDGET(w.window_));
    return {};
  });
}

ShellResult<void> AppWindow::show() {
  return on_main<void>([](AppWindow& w) -> ShellResult<void> {
    if ((w.requested_.position || w.requested_.size) && !gtk_widget_get_visible(GTK_WIDGET(w.window_))) {
      // A window sized or placed before it is shown is as it was asked, until the window
      // manager has mapped it: meanwhile the server shows it at its old size and place or in a
      // frame still being made. A placed window keeps its present size.
      if (w.requested_.position && !w.requested_.size) {
        int width = 0;
        int height = 0;
        gtk_window_get_size(w.window_, &width, &height);
        w.requested_.size = std::pair{width, height};
      }
      w.requested_.at = std::chrono::steady_clock::now();
    }
    if (w.keeps_to_work_area() && !gtk_widget_get_visible(GTK_WIDGET(w.window_))) w.fit_to_work_area(false);
    gtk_widget_show(GTK_WIDGET(w.window_));
    w.mapped_before_ = true;
    return {};
  });
}

ShellResult<void> AppWindow::hide() {
  return on_main<void>([](AppWindow& w) -> ShellResult<void> {
    gtk_widget_hide(GTK_WIDGET(w.window_));
    return {};
  });
}

ShellResult<void> AppWindow::reload() {
  return on_main<void>([](AppWindow& w) -> ShellResult<void> {
    // The page's own address rather than a reload: after its process ended the view may hold
    // no document at all.
    const auto url = page_url(w.spec_.page);
    webkit_web_view_load_uri(w.view_, url.c_str());
    return {};
  });
}

ShellResult<void> AppWindow::unminimize() {
  return on_main<void>([](AppWindow& w) -> ShellResult<void> {
    gtk_window_deiconify(w.window_);
    return {};
  });
}

ShellResult<void> AppWindow::set_focus() {
  return on_main<void>([](AppWindow& w) -> ShellResult<void> {
    if (!w.spec_.focusable) return std::unexpected(std::string("the window cannot take focus"));
    // Raises the window and gives it the keyboard; after a second launch GtkApplication has
    // set the launch's startup notification, so the window manager lets it come forward.
    gtk_window_present(w.window_);
    return {};
  });
}

bool AppWindow::is_maximized() const { return window_ != nullptr && gtk_window_is_maximized(window_); }

bool AppWindow::has_focus() const {
  if (window_ == nullptr) return false;
  if (gtk_window_is_active(window_)) return true;
  // While a keyboard grab is active (our own global shortcut's, from its press to its release)
  // GTK counts the focus as gone, although the window keeps the keyboard's input focus; the
  // server's answer decides then. The focus may be on a child of the window (GDK's focus
  // window).
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window) || !gtk_widget_get_visible(GTK_WIDGET(window_))) {
    return false;
  }
  Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
  const ::Window own = GDK_WINDOW_XID(gdk_window);
  ::Window at = None;
  int revert = 0;
  XGetInputFocus(display, &at, &revert);
  GdkDisplay* gdk_display = gdk_window_get_display(gdk_window);
  gdk_x11_display_error_trap_push(gdk_display);
  for (int depth = 0; at != None && at != PointerRoot && depth < 8; ++depth) {
    if (at == own) break;
    ::Window root = None, parent = None, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, at, &root, &parent, &children, &count)) {
      at = None;
      break;
    }
    if (children != nullptr) XFree(children);
    at = parent == root ? None : parent;
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  return at == own;
}

PhysicalSize AppWindow::inner_size() const {
  int width = 0;
  int height = 0;
  gtk_window_get_size(window_, &width, &height);
  if (const auto pending = pending_size()) std::tie(width, height) = *pending;
  return {static_cast<std::uint32_t>(to_physical(width, scale())),
          static_cast<std::uint32_t>(to_physical(height, scale()))};
}

PhysicalPosition AppWindow::inner_position() const {
  int x = 0;
  int y = 0;
  if (GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_))) {
    gdk_window_get_origin(gdk_window, &x, &y);
    if (const auto pending = pending_position()) {
      // The content keeps its offset inside the frame.
      x = pending->first + frame_offset_.first;
      y = pending->second + frame_offset_.second;
    }
  }
  return {to_physical(x, scale()), to_physical(y, scale())};
}

ShellResult<void> AppWindow::toggle_maximize() {
  if (window_ == nullptr) return std::unexpected(std::string(kClosed));
  if (!spec_.maximizable || !spec_.resizable) return std::unexpected(std::string("the window cannot be maximised"));
  if (gtk_window_is_maximized(window_)) {
    gtk_window_unmaximize(window_);
  } else {
    gtk_window_maximize(window_);
  }
  return {};
}

ShellResult<void> AppWindow::start_dragging() {
  if (window_ == nullptr) return std::unexpected(std::string(kClosed));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  requested_ = {};  // the user places the window from here on
  // The page's press started it, so the primary button is down; GDK releases the view's
  // pointer grab before handing the move to the window manager.
  gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
  return {};
}

std::uint64_t AppWindow::add_listener(const std::string& event) {
  const std::uint64_t id = next_listener_++;
  listeners_[event].insert(id);
  if (event == "window:moved" && window_ != nullptr) last_position_ = frame_position();
  return id;
}

void AppWindow::remove_listener(const std::string& event, std::uint64_t id) {
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  it->second.erase(id);
  if (it->second.empty()) listeners_.erase(it);
}

bool AppWindow::listens(std::string_view event) const { return listeners_.find(event) != listeners_.end(); }

std::vector<std::string> AppWindow::listened_events() const {
  std::vector<std::string> events;
  for (const auto& [event, ids] : listeners_) events.push_back(event);
  return events;
}

void AppWindow::deliver(std::string_view event, std::string_view payload_json, bool latest) {
  if (view_ == nullptr || !listens(event)) return;
  // The payload travels as a text inside the answer to the bridge's wait for events and is
  // parsed by the page: nothing of it is ever part of a script.
  outbox_->event(event, payload_json, latest);
}

gboolean AppWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto& window = *static_cast<AppWindow*>(self);
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  window.host_.window_event(window, event);
  return event.prevent_close ? TRUE : FALSE;
}

void AppWindow::on_destroy(GtkWidget*, gpointer self) {
  auto& window = *static_cast<AppWindow*>(self);
  if (window.content_ != nullptr) g_signal_handlers_disconnect_by_data(window.content_, &window);
  window.closed_.store(true);
  window.window_ = nullptr;
  window.view_ = nullptr;
  window.content_ = nullptr;
  window.listeners_.clear();
  window.outbox_->reset();
}

gboolean AppWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
  auto& window = *static_cast<AppWindow*>(self);
  // Only the window manager's own word (a synthetic event, with the content's place on the
  // screen) says where the window has gone: while it maps and reparents the window, the
  // server may still show the frame elsewhere.
  if (event->send_event) {
    if (GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window.window_))) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk_window, &frame);
      window.frame_border_ = {frame.width - event->width, frame.height - event->height};
      window.frame_offset_ = {event->x - frame.x, event->y - frame.y};
      auto& requested = window.requested_;
      if (requested.size && *requested.size == std::pair{event->width, event->height}) requested.size.reset();
      if (requested.position && *requested.position == std::pair{frame.x, frame.y}) requested.position.reset();
      if (window.keeps_to_work_area() && gtk_widget_get_visible(GTK_WIDGET(window.window_))) {
        window.fit_to_work_area(true);
      }
    }
  }
  if (window.listens("window:moved")) {
    const auto position = window.placed_frame_position();
    if (position != window.last_position_) {
      window.last_position_ = position;
      window.deliver("window:moved", nlohmann::json{{"x", position.x}, {"y", position.y}}.dump());
    }
  }
  return FALSE;
}

void AppWindow::report(WindowEvent::Kind kind) {
  WindowEvent event;
  event.kind = kind;
  host_.window_event(*this, event);
}

gboolean AppWindow::on_property_notify(GtkWidget*, GdkEventProperty* event, gpointer self) {
  auto& window = *static_cast<AppWindow*>(self);
  if (event->atom == gdk_atom_intern_static_string("_NET_FRAME_EXTENTS") && window.keeps_to_work_area() &&
      gtk_widget_get_visible(GTK_WIDGET(window.window_))) {
    window.fit_to_work_area(true);
  }
  return FALSE;
}

void AppWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto& window = *static_cast<AppWindow*>(self);
  if (event == WEBKIT_LOAD_FINISHED) window.tell_page_shaped();
  if (event != WEBKIT_LOAD_STARTED) return;
  // A new document has none of the old one's subscriptions, nor anything else of its state.
  window.listeners_.clear();
  window.outbox_->reset();
  window.report(WindowEvent::Kind::PageReplaced);
}

void AppWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto& window = *static_cast<AppWindow*>(self);
  // The document is gone with its process: nothing may wait for it until the page loads again.
  window.listeners_.clear();
  window.outbox_->reset();
  WindowEvent event;
  event.kind = WindowEvent::Kind::PageProcessEnded;
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      event.reason = "crashed";  // a kill reads so too
      break;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      event.reason = "out of memory";
      break;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      event.reason = "ended by the application";
      break;
    default:
      event.reason = "unknown reason";
      break;
  }
  window.host_.window_event(window, event);
}

void AppWindow::on_active_changed(GObject*, GParamSpec*, gpointer self) {
  static_cast<AppWindow*>(self)->report(WindowEvent::Kind::FocusChanged);
}

gboolean AppWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
  auto& window = *static_cast<AppWindow*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses take the default
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri_text = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = uri_text != nullptr ? uri_text : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_url(uri, window.spec_.page)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else stays out of the web views. Links the user follows out of the
  // application, and windows the page opens, go to the browser.
  const bool followed = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (followed && opens_outside(uri)) window.host_.open_outside(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* AppWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  // A window the page opens (window.open) never becomes a web view of ours; web addresses go
  // to the browser.
  auto& window = *static_cast<AppWindow*>(self);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && opens_outside(uri)) window.host_.open_outside(uri);
  return nullptr;
}

gboolean AppWindow::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer self) {
  auto& window = *static_cast<AppWindow*>(self);
  auto pending = std::make_shared<PageReply>(window.host_.main_thread(), reply, window.outbox_);
  const char* uri = window.view_ != nullptr ? webkit_web_view_get_uri(window.view_) : nullptr;
  if (uri == nullptr || !is_page_url(uri, window.spec_.page)) {
    PageReply::answer(pending, std::unexpected(std::string("calls are accepted only from the application's pages")));
    return TRUE;
  }
  auto message = read_page_message(value);
  if (!message) {
    PageReply::answer(pending, std::unexpected(std::string("not a call of the page bridge")));
    return TRUE;
  }
  if (message->kind == PageMessage::Kind::Events) {
    window.outbox_->wait(std::move(pending));
    return TRUE;
  }
  window.host_.page_call(window, std::move(*message), std::move(pending));
  return TRUE;
}

}  // namespace tervo::gtk

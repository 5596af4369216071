/*
 * Serves the widget page's window commands and watches the pointer over the window. fit_widget
 * turns a size in points into pixels and picks the top or bottom anchor from where the window sits
 * on its monitor. It then resizes and moves the window around that anchor and sets its opaque area
 * to the pill outline. A background thread calls widget_hover_step every 100 ms, passing the last
 * inside value to the next step.
 */
#include "widget/widget_window.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "app/windows.h"
#include "base/diag_log.h"

namespace tervo {
namespace {

std::uint32_t to_pixels(double points, double scale) {
  // Clamps before scaling, so the limits are in points: 1000 points at scale 1.5 becomes 800 × 1.5
  // = 1200 pixels.
  return static_cast<std::uint32_t>(std::round(std::clamp(points, 40.0, 800.0) * scale));
}

// Integer division truncates toward zero: half(301) is 150.
std::int64_t half(std::int64_t value) { return value / 2; }

// The widget page's layout: the pill, 44 points high with round ends, fills the window but
// for the stack's padding of 16 points at the sides, 14 above and 18 below it, or 18 above and
// 14 below when the window is anchored at the top.
RoundedRect pill_outline(PhysicalSize window, bool bottom, double scale) {
  const auto pixels = [scale](double points) { return static_cast<std::int64_t>(std::lround(points * scale)); };
  const std::int64_t side = pixels(16);
  const std::int64_t top = pixels(bottom ? 14 : 18);
  const std::int64_t width = std::max<std::int64_t>(0, std::int64_t{window.width} - 2 * side);
  // Example at scale 1 with a 400 × 80 window anchored at the bottom: side 16, top 14, width 368,
  // height clamp(66, 0, 44) = 44, radius 22.
  const std::int64_t height = std::clamp<std::int64_t>(std::int64_t{window.height} - top, 0, pixels(44));
  RoundedRect pill;
  pill.origin = {static_cast<std::int32_t>(side), static_cast<std::int32_t>(top)};
  pill.size = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  pill.radius = static_cast<std::uint32_t>(std::min(width, height) / 2);
  return pill;
}

}  // namespace

ShellResult<std::string> fit_widget(Window& window, double width, double height) {
  auto scale = window.scale_factor();
  if (!scale) return std::unexpected(scale.error());
  auto origin = window.outer_position();
  if (!origin) return std::unexpected(origin.error());
  auto size = window.outer_size();
  if (!size) return std::unexpected(size.error());
  auto monitor = window.current_monitor();

  const PhysicalSize wanted{to_pixels(width, *scale), to_pixels(height, *scale)};
  const std::int64_t x = origin->x, y = origin->y, w = size->width, h = size->height;

  // The anchor is decided on the monitor's whole area, before any change.
  bool bottom = true;
  // Without a known monitor the anchor stays bottom.
  if (monitor && *monitor) {
    const auto& m = **monitor;
    // Bottom when the window's centre lies below the monitor's: a monitor at y 0 that is 1080
    // high, with a window at y 1000 that is 60 high, gives 1030 > 540.
    bottom = y + half(h) > std::int64_t{m.position.y} + half(m.size.height);
  }
  std::string anchor = bottom ? "bottom" : "top";
  // The pill's outline follows every fit: the anchor moves it even when the size stays. A
  // failure only leaves the earlier outline.
  const RoundedRect pill = pill_outline(wanted, bottom, *scale);
  // Same size: nothing is resized or moved, only the outline is set.
  if (wanted == *size) {
    (void)window.set_opaque_shape(pill);
    return anchor;
  }

  if (auto resized = window.set_size(wanted); !resized) return std::unexpected(resized.error());
  const std::int64_t nh = wanted.height;
  // Computed from the position and size read before the resize. A window 300 wide shrinking to 200
  // moves right by half(100) = 50. Anchored at the bottom, a 60-high window at y 1000 becoming 40
  // high moves to y 1020, keeping its bottom edge at 1060.
  const PhysicalPosition moved{static_cast<std::int32_t>(x + half(w - std::int64_t{wanted.width})),
                               static_cast<std::int32_t>(bottom ? y + h - nh : y)};
  if (auto placed = window.set_position(moved); !placed) return std::unexpected(placed.error());
  (void)window.set_opaque_shape(pill);
  return anchor;
}

CommandResult fit_widget_command(CommandInputs& in) {
  auto window = in.window();
  if (!window) return std::unexpected(window.error());
  auto width = in.number("width");
  if (!width) return std::unexpected(width.error());
  auto height = in.number("height");
  if (!height) return std::unexpected(height.error());
  auto anchor = fit_widget(**window, *width, *height);
  if (!anchor) return std::unexpected(anchor.error());
  return json_answer(*anchor);
}

CommandResult hide_widget_command(CommandInputs& in) {
  auto window = in.window();
  if (!window) return std::unexpected(window.error());
  (void)(*window)->hide();
  return json_null();
}

CommandResult open_settings_command(CommandInputs& in) {
  show_window(in.app(), "settings");
  return json_null();
}

bool widget_hover_step(AppContext& app, bool inside) {
  auto widget = app.shell().window("widget");
  // With no widget window the previous state is kept and nothing is emitted.
  if (!widget) return inside;

  bool now = false;
  if (widget->is_visible().value_or(false)) {
    auto cursor = app.shell().cursor_position();
    auto origin = widget->outer_position();
    auto size = widget->outer_size();
    if (cursor && origin && size) {
      const double left = origin->x, top = origin->y;
      // Left and top edges count as inside, right and bottom do not: with origin x 100 and width
      // 300, x 399 is inside and x 400 is not.
      now = left <= cursor->x && cursor->x < left + size->width && top <= cursor->y &&
            cursor->y < top + size->height;
    }
  }
  if (now != inside) {
    diag_logf("hover {}", now);
    (void)app.shell().emit_to("widget", "widget-hover", now ? "true" : "false");
  }
  return now;
}

void watch_widget_hover(AppContext& app, std::stop_token stop) {
  bool inside = false;
  while (!stop.stop_requested()) {
    // Sleeps before each step, so the first step comes 100 ms after start and a stop request is
    // noticed within about one sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    inside = widget_hover_step(app, inside);
  }
}

void start_widget_hover_watch(AppContext& app) {
  // The thread holds app by reference, so the context must outlive it.
  app.start_background_thread([&app](std::stop_token stop) { watch_widget_hover(app, stop); });
}

}  // namespace tervo

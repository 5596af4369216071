/*
 * Converts between GTK's logical pixels and the application's physical ones, and turns a GDK
 * monitor into the shell's Monitor in physical pixels.
 */
#pragma once

// GTK 3 measures in logical pixels scaled by a whole-number factor; the application works in
// physical pixels.

#include <gtk/gtk.h>

#include <cmath>
#include <cstdint>

#include "shell/shell.h"

namespace tervo::gtk {

inline std::int32_t to_physical(int logical, int scale) { return logical * scale; }

// Rounds to the nearest logical pixel, halves away from zero: 5 physical at scale 2 gives 2.5, so
// 3. A scale of zero or below counts as 1.
inline int to_logical(double physical, int scale) {
  return static_cast<int>(std::lround(physical / (scale > 0 ? scale : 1)));
}

// Uses the monitor's own scale for both the full area and the work area: a logical width of 1920
// at scale 2 gives 3840.
inline Monitor monitor_of(GdkMonitor* monitor) {
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle area;
  GdkRectangle work;
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  Monitor result;
  result.position = {to_physical(area.x, scale), to_physical(area.y, scale)};
  result.size = {static_cast<std::uint32_t>(to_physical(area.width, scale)),
                 static_cast<std::uint32_t>(to_physical(area.height, scale))};
  result.work_area_position = {to_physical(work.x, scale), to_physical(work.y, scale)};
  result.work_area_size = {static_cast<std::uint32_t>(to_physical(work.width, scale)),
                           static_cast<std::uint32_t>(to_physical(work.height, scale))};
  result.scale_factor = scale;
  return result;
}

}  // namespace tervo::gtk

#pragma once

// A window property of 32-bit items (windows, atoms, cardinals) as Xlib hands them over: in
// unsigned longs. Empty when the window lacks it or it is of another type.

#include <X11/Xlib.h>

#include <vector>

namespace tervo::testing {

inline std::vector<unsigned long> window_property(Display* display, unsigned long window, const char* name,
                                                  Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False, type, &actual, &format,
                         &count, &remaining, &data) == Success &&
      data != nullptr) {
    auto* items = reinterpret_cast<unsigned long*>(data);
    values.assign(items, items + count);
  }
  if (data != nullptr) XFree(data);
  return values;
}

}  // namespace tervo::testing

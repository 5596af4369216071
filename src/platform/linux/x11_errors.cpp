#include "platform/linux/x11_errors.h"

#include <X11/Xlib.h>

#include <mutex>

namespace tervo {
namespace {

XErrorHandler previous_handler = nullptr;

int drop_error(Display* display, XErrorEvent* error) {
  if (previous_handler != nullptr) return previous_handler(display, error);
  return 0;
}

}  // namespace

void install_x_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Setting none installs Xlib's default and answers the handler that was in place; setting
    // that one back answers the default, so the two can be told apart.
    XErrorHandler current = XSetErrorHandler(nullptr);
    XErrorHandler xlib_default = XSetErrorHandler(current);
    previous_handler = current == xlib_default ? nullptr : current;
    XSetErrorHandler(drop_error);
  });
}

}  // namespace tervo

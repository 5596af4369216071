#include "platform/linux/typing_permission_x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "platform/linux/x11_errors.h"

namespace tervo {

XTestTypingPermission::XTestTypingPermission() { install_x_error_handler(); }

bool XTestTypingPermission::is_trusted() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  const bool available = XTestQueryExtension(display, &event_base, &error_base, &major, &minor) != 0;
  XCloseDisplay(display);
  return available;
}

bool XTestTypingPermission::is_trusted_with_prompt() { return is_trusted(); }

}  // namespace tervo

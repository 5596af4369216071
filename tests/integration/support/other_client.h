#pragma once

// A second X client, as another application holding keys would be.

#include <X11/Xlib.h>

#include <stdexcept>

namespace tervo::testing {

class OtherClient {
 public:
  OtherClient() : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("no X display");
    XSetErrorHandler([](Display*, XErrorEvent* error) {
      last_error() = error->error_code;
      return 0;
    });
  }
  ~OtherClient() { XCloseDisplay(display_); }
  OtherClient(const OtherClient&) = delete;
  OtherClient& operator=(const OtherClient&) = delete;

  // Tries to grab the combination (without lock modifiers); answers whether it got it.
  bool grab(KeySym keysym, unsigned modifiers) {
    last_error() = 0;
    XGrabKey(display_, XKeysymToKeycode(display_, keysym), modifiers, DefaultRootWindow(display_), False,
             GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
    return last_error() == 0;
  }
  void ungrab(KeySym keysym, unsigned modifiers) {
    XUngrabKey(display_, XKeysymToKeycode(display_, keysym), modifiers, DefaultRootWindow(display_));
    XSync(display_, False);
  }

 private:
  static int& last_error() {
    static int code = 0;
    return code;
  }
  Display* display_;
};

}  // namespace tervo::testing

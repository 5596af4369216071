#pragma once

// Announces a compositing manager on screen 0 the way one does, by owning _NET_WM_CM_S0, so that
// GTK treats the screen as composited and the widget as a transparent window. Nothing
// composites: the private session has no compositor, and what is checked is the application's
// own picture.

#include <X11/Xlib.h>

#include <stdexcept>

namespace tervo::testing {

class CompositingManager {
 public:
  CompositingManager() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) throw std::runtime_error("no X display");
    owner_ = XCreateWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, 0,
                           nullptr);
    XSetSelectionOwner(display_, XInternAtom(display_, "_NET_WM_CM_S0", False), owner_, CurrentTime);
    XSync(display_, False);
  }
  ~CompositingManager() { XCloseDisplay(display_); }
  CompositingManager(const CompositingManager&) = delete;
  CompositingManager& operator=(const CompositingManager&) = delete;

 private:
  Display* display_;
  ::Window owner_ = 0;
};

}  // namespace tervo::testing

#pragma once

namespace tervo {

// Xlib's default error handler ends the process on any protocol error. Every adapter that
// talks to the X server through its own Xlib connection calls this before it opens one: it
// installs, once per process, a handler that drops errors, passing them on to a handler that
// was in place before unless that one is Xlib's default.
void install_x_error_handler();

}  // namespace tervo

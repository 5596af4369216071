#pragma once

// Our own X connections and their errors. Included by the X11 adapters' sources only: Xlib's
// macros (None, Bool, Status, ...) must not reach code outside them.

#include <X11/Xlib.h>

#include <expected>
#include <string>

namespace tervo::x11 {

// One X connection to $DISPLAY. Xlib's default error handler exits the process, so the errors
// of these connections go to the ErrorTrap of the thread that caused them, and are dropped
// when none is set; errors of other connections (the toolkit's) go to the handler that was
// installed before ours.
class Connection {
 public:
  static std::expected<Connection, std::string> open();
  Connection(Connection&& other) noexcept : display_(other.display_) { other.display_ = nullptr; }
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  ~Connection();

  [[nodiscard]] Display* get() const { return display_; }

 private:
  explicit Connection(Display* display) : display_(display) {}
  Display* display_;
};

// Records the first X error of a connection while it lives, on the thread that made it. One
// trap per thread at a time.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits until the server has handled every request sent so far; answers the error code of
  // the first one it refused since the trap was set (or since the last call), 0 for none.
  int sync();

 private:
  Display* display_;
};

// "BadWindow (invalid Window parameter)" and the like, for error texts.
std::string error_text(Display* display, int code);

}  // namespace tervo::x11

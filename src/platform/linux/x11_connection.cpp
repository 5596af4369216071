#include "platform/linux/x11_connection.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace tervo::x11 {
namespace {

std::mutex registry_mutex;
std::vector<Display*> our_displays;  // guarded by registry_mutex
std::atomic<XErrorHandler> previous_handler = nullptr;

thread_local Display* trap_display = nullptr;
thread_local int trap_code = 0;

int on_x_error(Display* display, XErrorEvent* event) {
  bool ours = false;
  {
    std::lock_guard lock(registry_mutex);
    ours = std::find(our_displays.begin(), our_displays.end(), display) != our_displays.end();
  }
  if (!ours) {
    const XErrorHandler previous = previous_handler.load();
    return previous ? previous(display, event) : 0;
  }
  if (trap_display == display && trap_code == 0) trap_code = event->error_code;
  return 0;
}

// Puts our handler in place, keeping whichever one it replaces for the errors of other
// connections. The toolkit sets its own handler for good when it starts, which may be after
// our connections were opened, and its handler drops the errors of displays it does not know;
// so this is done again before every request whose errors we need.
void install_handler() {
  static std::mutex install_mutex;
  std::lock_guard lock(install_mutex);
  const XErrorHandler replaced = XSetErrorHandler(&on_x_error);
  if (replaced != &on_x_error) previous_handler = replaced;
}

}  // namespace

std::expected<Connection, std::string> Connection::open() {
  install_handler();
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::unexpected(std::string("cannot open the X display"));
  std::lock_guard lock(registry_mutex);
  our_displays.push_back(display);
  return Connection(display);
}

Connection::~Connection() {
  if (!display_) return;
  {
    std::lock_guard lock(registry_mutex);
    std::erase(our_displays, display_);
  }
  XCloseDisplay(display_);
}

ErrorTrap::ErrorTrap(Display* display) : display_(display) {
  install_handler();
  trap_display = display;
  trap_code = 0;
}

ErrorTrap::~ErrorTrap() {
  XSync(display_, False);
  trap_display = nullptr;
  trap_code = 0;
}

int ErrorTrap::sync() {
  XSync(display_, False);
  const int code = trap_code;
  trap_code = 0;
  return code;
}

std::string error_text(Display* display, int code) {
  char text[128] = {};
  XGetErrorText(display, code, text, sizeof text - 1);
  return fmt::format("{} (X error {})", text, code);
}

}  // namespace tervo::x11

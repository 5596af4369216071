#include "platform/linux/x11_connection.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace tervo::x11 {
namespace {

std::mutex registry_mutex;
std::vector<Display*> our_displays;  // guarded by registry_mutex
XErrorHandler previous_handler = nullptr;
std::once_flag handler_installed;

thread_local Display* trap_display = nullptr;
thread_local int trap_code = 0;

int on_x_error(Display* display, XErrorEvent* event) {
  bool ours = false;
  {
    std::lock_guard lock(registry_mutex);
    ours = std::find(our_displays.begin(), our_displays.end(), display) != our_displays.end();
  }
  if (!ours) return previous_handler ? previous_handler(display, event) : 0;
  if (trap_display == display && trap_code == 0) trap_code = event->error_code;
  return 0;
}

}  // namespace

std::expected<Connection, std::string> Connection::open() {
  // Installed once and for good: the toolkit saves whichever handler it finds around its own
  // error traps and puts it back, and passes on the errors of connections that are not its own.
  std::call_once(handler_installed, [] { previous_handler = XSetErrorHandler(&on_x_error); });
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

#include "platform/linux/workspace_x11.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/linux/x11_connection.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
extern "C" {
#include <xdo.h>
}

namespace tervo {

struct X11Workspace::State {
  explicit State(x11::Connection c) : connection(std::move(c)) {}
  ~State() {
    if (xdo) xdo_free(xdo);
  }
  std::mutex mutex;  // one request sequence on the connection at a time
  x11::Connection connection;
  xdo_t* xdo = nullptr;
  Atom active_window = 0;
  Atom wm_pid = 0;
  Atom client_stacking = 0;
  Atom client_list = 0;
};

namespace {

// One 32-bit item of a window property; none when the window or the property is missing or
// of another type.
std::optional<unsigned long> read_cardinal(Display* display, Window window, Atom property, Atom type) {
  Atom actual_type = 0;
  int actual_format = 0;
  unsigned long items = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, window, property, 0, 1, False, type, &actual_type, &actual_format,
                                        &items, &remaining, &data);
  std::optional<unsigned long> value;
  // Format-32 properties arrive as an array of longs, whatever the size of long.
  if (status == Success && data && actual_type == type && actual_format == 32 && items >= 1) {
    value = reinterpret_cast<unsigned long*>(data)[0];
  }
  if (data) XFree(data);
  return value;
}

// A window list of the root window (the managed windows, or the same from the bottom of the
// stack to the top); none without the hint.
std::optional<std::vector<Window>> window_list(Display* display, Atom property) {
  Atom actual_type = 0;
  int actual_format = 0;
  unsigned long items = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1L << 20, False, XA_WINDOW,
                                        &actual_type, &actual_format, &items, &remaining, &data);
  std::optional<std::vector<Window>> windows;
  if (status == Success && data && actual_type == XA_WINDOW && actual_format == 32) {
    const auto* ids = reinterpret_cast<const unsigned long*>(data);
    windows.emplace(ids, ids + items);
  }
  if (data) XFree(data);
  return windows;
}

std::vector<Window> stacking_order(Display* display, Atom property) {
  return window_list(display, property).value_or(std::vector<Window>{});
}

// Of the process's windows, the one highest in the stack: the one the user last worked in, as
// activating an application brings back its front window rather than any of them.
Window topmost_of(const Window* candidates, unsigned count, const std::vector<Window>& stacking) {
  Window best = candidates[0];
  std::ptrdiff_t best_rank = -1;
  for (unsigned i = 0; i < count; ++i) {
    const auto found = std::find(stacking.begin(), stacking.end(), candidates[i]);
    const std::ptrdiff_t rank = found == stacking.end() ? -1 : found - stacking.begin();
    if (rank > best_rank) {
      best = candidates[i];
      best_rank = rank;
    }
  }
  return best;
}

}  // namespace

std::expected<std::unique_ptr<X11Workspace>, std::string> X11Workspace::open() {
  auto connection = x11::Connection::open();
  if (!connection) return std::unexpected(connection.error());
  auto state = std::make_unique<State>(std::move(*connection));
  Display* display = state->connection.get();
  state->active_window = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  state->wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  state->client_stacking = XInternAtom(display, "_NET_CLIENT_LIST_STACKING", False);
  state->client_list = XInternAtom(display, "_NET_CLIENT_LIST", False);
  state->xdo = xdo_new_with_opened_display(display, nullptr, False);
  if (!state->xdo) return std::unexpected(std::string("cannot use the X display for window activation"));
  state->xdo->quiet = True;
  return std::unique_ptr<X11Workspace>(new X11Workspace(std::move(state)));
}

X11Workspace::X11Workspace(std::unique_ptr<State> state) : state_(std::move(state)) {}
X11Workspace::~X11Workspace() = default;

std::optional<FocusedWindow> X11Workspace::frontmost() {
  std::lock_guard lock(state_->mutex);
  Display* display = state_->connection.get();
  x11::ErrorTrap trap(display);
  const auto active = read_cardinal(display, DefaultRootWindow(display), state_->active_window, XA_WINDOW);
  if (!active || *active == 0) return std::nullopt;
  // The hint can name a window that was destroyed a moment ago: BadWindow reads as none.
  const auto pid = read_cardinal(display, static_cast<Window>(*active), state_->wm_pid, XA_CARDINAL);
  if (trap.sync() != 0) return std::nullopt;
  FocusedWindow front{static_cast<WindowId>(*active), std::nullopt};
  if (pid && *pid != 0) front.pid = static_cast<std::int32_t>(*pid);
  return front;
}

bool X11Workspace::activate(WindowId id) {
  std::lock_guard lock(state_->mutex);
  Display* display = state_->connection.get();
  x11::ErrorTrap trap(display);
  const auto window = static_cast<Window>(id);
  // A window the window manager no longer manages (closed, or withdrawn) cannot come back;
  // without its list, a window that still exists is asked for.
  if (const auto managed = window_list(display, state_->client_list)) {
    if (std::find(managed->begin(), managed->end(), window) == managed->end()) return false;
  } else {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes) || trap.sync() != 0) return false;
  }
  // Sent as a pager would (source indication 2), which window managers do not second-guess
  // the way they may refuse an application that asks for focus.
  return xdo_activate_window(state_->xdo, window) == XDO_SUCCESS && trap.sync() == 0;
}

bool X11Workspace::activate_process(std::int32_t pid) {
  std::lock_guard lock(state_->mutex);
  Display* display = state_->connection.get();
  x11::ErrorTrap trap(display);

  xdo_search_t search{};
  search.pid = pid;
  search.only_visible = True;
  search.max_depth = -1;
  search.require = xdo_search::SEARCH_ALL;
  search.searchmask = SEARCH_PID | SEARCH_ONLYVISIBLE;
  Window* windows = nullptr;
  unsigned int count = 0;
  xdo_search_windows(state_->xdo, &search, &windows, &count);
  // Windows may vanish while the tree is walked; their errors are expected and dropped.
  trap.sync();
  bool asked = false;
  if (windows && count > 0) {
    const Window chosen = topmost_of(windows, count, stacking_order(display, state_->client_stacking));
    asked = xdo_activate_window(state_->xdo, chosen) == XDO_SUCCESS && trap.sync() == 0;
  }
  std::free(windows);  // libxdo allocates the list with malloc
  return asked;
}

std::int32_t X11Workspace::own_pid() { return static_cast<std::int32_t>(::getpid()); }

std::optional<std::string> X11Workspace::frontmost_class() {
  std::lock_guard lock(state_->mutex);
  Display* display = state_->connection.get();
  x11::ErrorTrap trap(display);
  const auto active = read_cardinal(display, DefaultRootWindow(display), state_->active_window, XA_WINDOW);
  if (!active || *active == 0) return std::nullopt;
  XClassHint hint{};
  const Status found = XGetClassHint(display, static_cast<Window>(*active), &hint);
  std::optional<std::string> name;
  if (found && hint.res_class) name = std::string(hint.res_class);
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  if (trap.sync() != 0) return std::nullopt;
  return name;
}

}  // namespace tervo

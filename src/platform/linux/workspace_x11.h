#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/workspace.h"

namespace tervo {

// The frontmost window from the window manager's hints (EWMH): the root window's
// _NET_ACTIVE_WINDOW and that window's _NET_WM_PID where it has one. Bringing a window forward
// asks the window manager to activate it, as long as it still manages it.
class X11Workspace : public Workspace {
 public:
  static std::expected<std::unique_ptr<X11Workspace>, std::string> open();
  ~X11Workspace() override;

  std::optional<FocusedWindow> frontmost() override;
  bool activate(WindowId window) override;
  // Brings forward the highest in the stack of the process's visible top-level windows (the
  // one its user last worked in); answers whether one was found and asked.
  bool activate_process(std::int32_t pid);
  std::int32_t own_pid() override;
  // The class part of the active window's WM_CLASS.
  std::optional<std::string> frontmost_class() override;

 private:
  struct State;
  explicit X11Workspace(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tervo

#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/workspace.h"

namespace tervo {

// The frontmost application from the window manager's hints (EWMH): the root window's
// _NET_ACTIVE_WINDOW and that window's _NET_WM_PID. Bringing a process forward finds the
// highest in the stack of its visible top-level windows and asks the window manager to
// activate it.
class X11Workspace : public Workspace {
 public:
  static std::expected<std::unique_ptr<X11Workspace>, std::string> open();
  ~X11Workspace() override;

  std::optional<std::int32_t> frontmost_pid() override;
  bool activate(std::int32_t pid) override;
  std::int32_t own_pid() override;
  // The class part of the active window's WM_CLASS.
  std::optional<std::string> frontmost_class() override;

 private:
  struct State;
  explicit X11Workspace(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tervo

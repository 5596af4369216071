#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tervo {

// A top-level window as the system names it (an X window id on X11); nothing to the
// application but a name to compare and to hand back.
using WindowId = std::uint64_t;

// The window that has the keyboard, with its process where the window names one: many
// windows do not (on X11 those of Tk, of older toolkits and of clients on other machines).
struct FocusedWindow {
  WindowId window = 0;
  std::optional<std::int32_t> pid;
  friend bool operator==(const FocusedWindow&, const FocusedWindow&) = default;
};

// Which window is in front, and bringing one back there.
class Workspace {
 public:
  virtual ~Workspace() = default;
  // The focused top-level window; none when nothing is in front or the system does not say.
  virtual std::optional<FocusedWindow> frontmost() = 0;
  // Asks for the window to come to the front; answers whether it is still there and was asked.
  virtual bool activate(WindowId window) = 0;
  virtual std::int32_t own_pid() = 0;
  // What kind of application the frontmost window belongs to, as the system names it (the
  // class of its window on X11, such as "XTerm"); none when it cannot be told.
  virtual std::optional<std::string> frontmost_class() = 0;

  // The process of the frontmost window; none when nothing is in front or it names none.
  std::optional<std::int32_t> frontmost_pid() {
    const auto front = frontmost();
    return front ? front->pid : std::nullopt;
  }
};

}  // namespace tervo

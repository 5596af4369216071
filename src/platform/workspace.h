#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tervo {

// Which application is in front, and bringing one back there.
class Workspace {
 public:
  virtual ~Workspace() = default;
  // The process id of the frontmost application; none when nothing is in front.
  virtual std::optional<std::int32_t> frontmost_pid() = 0;
  // Asks a window of the process to come to the front; answers whether one was found and asked.
  virtual bool activate(std::int32_t pid) = 0;
  virtual std::int32_t own_pid() = 0;
  // What kind of application the frontmost window belongs to, as the system names it (the
  // class of its window on X11, such as "XTerm"); none when it cannot be told.
  virtual std::optional<std::string> frontmost_class() = 0;
};

}  // namespace tervo

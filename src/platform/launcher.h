#pragma once

#include <string_view>

namespace tervo {

// Opens things outside the application without waiting for them.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Opens a web address in the default browser; failures are ignored.
  virtual void open_url(std::string_view url) = 0;
  // Opens a privacy pane of the system settings by name; Linux has none to open.
  virtual void open_privacy_pane(std::string_view pane) = 0;
};

}  // namespace tervo

#pragma once

#include <string_view>

namespace tervo {

// Opens things outside the application without waiting for them.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Opens a web address in the default browser without waiting for it. Answers whether a
  // browser was started: false when the desktop has none for the address or starting it failed.
  virtual bool open_url(std::string_view url) = 0;
  // Opens a privacy pane of the system settings by name ("Privacy_Microphone",
  // "Privacy_Accessibility"), or what stands for it on this system; does nothing where nothing
  // does.
  virtual void open_privacy_pane(std::string_view pane) = 0;
  // Whether open_privacy_pane has something to open for the pane.
  virtual bool can_open_privacy_pane(std::string_view pane) = 0;
};

}  // namespace tervo

#pragma once

#include "platform/launcher.h"

namespace tervo {

// Opens web addresses with the desktop's default handler (GIO, which follows xdg-open's
// associations). Linux has no privacy panes: the microphone's place is the desktop's sound
// settings, when a program for them is installed; nothing stands for the others.
class GioLauncher : public Launcher {
 public:
  bool open_url(std::string_view url) override;
  void open_privacy_pane(std::string_view pane) override;
  bool can_open_privacy_pane(std::string_view pane) override;
};

}  // namespace tervo
